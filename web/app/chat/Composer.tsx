// The input area under the chat: error and information lines, the loop bar, side panels, the
// field with its menu and pending attachments, and the bar of the chat's controls. The typed
// text lives in the draft, which only the field and the send button read: typing redraws
// neither this component nor the page.
import { useEffect, useState, type RefObject } from "react";
import { featureFlags, type AppConfig } from "../../storage/config";
import { messages } from "../../texts/index";
import type { ModelParams } from "../../storage/modelParams";
import type { ChatRecord } from "../../storage/records";
import type { ListedModel } from "../../provider/providerTypes";
import { Icon } from "../layout/icons";
import { OffCanvas } from "../workspace/OffCanvas";
import { ParamsEditor } from "../workspace/ParamsEditor";
import type { ComposerDraft } from "./composerDraft";
import { ComposerField } from "./ComposerField";
import { ControlBar } from "./ControlBar";
import { LoopBar } from "./LoopBar";
import { PendingChips } from "./PendingChips";
import { SchemaPanel } from "./SchemaPanel";
import type { Attachments } from "./useAttachments";
import type { MenuInputs } from "./useComposerMenu";

const t = messages.chat;

export type SidePanel = "params" | "schema" | null;

export interface ComposerProps {
  chat: ChatRecord;
  config: AppConfig;
  models: readonly ListedModel[];
  modelRef: string;
  modelResolves: boolean;
  usable: boolean;
  busy: boolean;
  running: boolean;
  compacting: boolean;
  mode: "plan" | "build";
  approvalAuto: boolean;
  usage: { used: number; ratio: number } | undefined;
  contextWindow: number;
  agentsFiles: readonly string[];
  error: string | null;
  info: string | null;
  onDismissInfo(): void;
  questionPending: boolean;
  draft: ComposerDraft;
  fieldRef: RefObject<HTMLTextAreaElement | null>;
  menuInputs: MenuInputs;
  attachments: Attachments;
  send(): void;
  stop(): void;
  compact(): void;
  patch(patch: Partial<ChatRecord>): void;
  setApproval(auto: boolean): void;
  resumeLoop(): void;
}

export function Composer(p: ComposerProps) {
  const features = featureFlags(p.config);
  const [sidePanel, setSidePanel] = useState<SidePanel>(null);
  useEffect(() => setSidePanel(null), [p.chat.id]);
  const { attachments } = p;
  const placeholder = p.questionPending ? t.placeholderAnswer : p.mode === "plan" ? t.placeholderPlan : t.placeholder;

  return (
    <div className="composer-area">
      {p.error ? (
        <div className="error-banner" role="alert">
          {p.error}
        </div>
      ) : p.info ? (
        <div className="info-line">
          <span>{p.info}</span>
          <button className="icon-button" aria-label={messages.common.close} onClick={p.onDismissInfo}>
            <Icon name="x" size={14} />
          </button>
        </div>
      ) : null}
      <LoopBar chat={p.chat} busy={p.busy} modelResolves={p.modelResolves} onResume={p.resumeLoop} />
      {sidePanel === "params" && (
        <OffCanvas title={messages.params.title} icon="sliders" onClose={() => setSidePanel(null)}>
          <p className="muted">{messages.params.panelIntro}</p>
          <ParamsEditor
            value={p.chat.params}
            fallback={p.config.modelParams}
            resetHint={messages.params.resetChatHint}
            onChange={(params: ModelParams) => p.patch({ params: Object.keys(params).length > 0 ? params : undefined })}
          />
        </OffCanvas>
      )}
      {sidePanel === "schema" && <SchemaPanel chat={p.chat} patch={p.patch} onClose={() => setSidePanel(null)} />}
      <ComposerField
        draft={p.draft}
        fieldRef={p.fieldRef}
        menuInputs={p.menuInputs}
        planMode={features.planMode}
        mode={p.mode}
        busy={p.busy}
        running={p.running}
        placeholder={placeholder}
        addFiles={attachments.add}
        send={p.send}
        patch={p.patch}
        pending={
          <PendingChips
            files={attachments.files}
            images={attachments.images}
            removeFile={attachments.removeFile}
            removeImage={attachments.removeImage}
          />
        }
        controls={
          <ControlBar
            {...p}
            features={features}
            hasAttachments={attachments.files.length > 0 || attachments.images.length > 0}
            sidePanel={sidePanel}
            setSidePanel={setSidePanel}
          />
        }
      />
      <div className="composer-note">{t.hint}</div>
    </div>
  );
}
