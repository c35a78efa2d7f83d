// The bar under the field: attach, the model, the context meter, the AGENTS.md note, the
// chat's switches, and send or stop. Of the draft it reads only whether it is blank.
import { useRef } from "react";
import type { Features } from "../../storage/config";
import { messages } from "../../texts/index";
import { modelLabel, modelOptions } from "../../provider/providerModels";
import { Icon } from "../layout/icons";
import { Dropdown } from "../workspace/Dropdown";
import { ChatToggles } from "./ChatToggles";
import type { ComposerProps, SidePanel } from "./Composer";
import { ContextMeter } from "./ContextMeter";
import { Spinner } from "./workMarks";
import { useDraftBlank } from "./useComposerDraft";

const t = messages.chat;

export interface ControlBarProps extends ComposerProps {
  features: Features;
  hasAttachments: boolean;
  sidePanel: SidePanel;
  setSidePanel(panel: SidePanel): void;
}

export function ControlBar(p: ControlBarProps) {
  const blank = useDraftBlank(p.draft);
  const fileInput = useRef<HTMLInputElement>(null);
  const options = modelOptions(p.models, p.config, p.modelRef);
  const nothing = blank && !p.hasAttachments;
  return (
    <div className="control-bar">
      <input
        ref={fileInput}
        type="file"
        multiple
        hidden
        onChange={(e) => {
          const files = [...(e.target.files ?? [])];
          e.target.value = "";
          if (files.length > 0) p.attachments.add(files);
        }}
      />
      <button
        className="icon-button attach"
        title={t.attachFile}
        aria-label={t.attachFile}
        onClick={() => fileInput.current?.click()}
      >
        <Icon name="paperclip" size={16} />
      </button>
      <Dropdown
        variant="small"
        icon="spark"
        value={p.modelRef}
        options={options}
        placeholder={t.noModels}
        title={p.modelResolves ? `${t.model}: ${modelLabel(p.modelRef, p.config)}` : t.model}
        searchable={options.length > 6}
        disabled={p.busy || options.length === 0}
        onChange={(value) => p.patch({ model: value })}
      />
      {p.usage && <ContextMeter used={p.usage.used} total={p.contextWindow} onCompact={p.compact} disabled={p.busy} />}
      {p.agentsFiles.length > 0 && (
        <span className="pill muted" title={p.agentsFiles.join("\n")}>
          {t.agentsLoaded(p.agentsFiles.length)}
        </span>
      )}
      {p.compacting && (
        <span className="muted">
          <Spinner /> {t.compacting}
        </span>
      )}
      <ChatToggles {...p} />
      <span className="spacer" />
      {p.questionPending && (
        <button className="send-button" title={t.send} aria-label={t.send} disabled={blank} onClick={p.send}>
          <Icon name="send" size={16} />
        </button>
      )}
      {p.running ? (
        <button className="send-button stop" title={t.stop} aria-label={t.stop} onClick={p.stop}>
          <Icon name="stop" size={16} />
        </button>
      ) : (
        <button
          className="send-button primary"
          title={t.send}
          aria-label={t.send}
          disabled={nothing || !p.usable || p.compacting}
          onClick={p.send}
        >
          <Icon name="arrowUp" size={16} />
        </button>
      )}
    </div>
  );
}
