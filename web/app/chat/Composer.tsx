// The input area under the chat: error and information lines, the loop bar, side panels, the
// "@" and "/" menu, pending attachments, the text field and the bar of the chat's controls.
import {
  useEffect,
  useRef,
  useState,
  type ClipboardEvent,
  type DragEvent,
  type KeyboardEvent,
  type RefObject,
} from "react";
import { featureFlags, type AppConfig } from "../../storage/config";
import { messages } from "../../texts/index";
import type { ModelParams } from "../../storage/modelParams";
import type { ChatRecord } from "../../storage/records";
import type { PreparedImage } from "../../tools/images";
import { modelLabel, modelOptions } from "../../provider/providerModels";
import type { ListedModel } from "../../provider/providerTypes";
import { Icon } from "../layout/icons";
import { CodeEditor } from "../markdown";
import { checkSchema, hasSchema, NEW_SCHEMA_NAME } from "../../chat/answerSchema";
import { Dropdown } from "../workspace/Dropdown";
import { OffCanvas } from "../workspace/OffCanvas";
import { ParamsEditor } from "../workspace/ParamsEditor";
import { formatBytes, type PendingFile, type PlatformFile } from "./attachments";
import type { ComposerMenu } from "./composerMenu";
import { composerKeyAction, fieldRows, moveCursor } from "./composerMenu";
import { figure } from "./messageView";
import { Spinner } from "./parts";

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
  text: string;
  setText(text: string, caret?: number): void;
  caret: number;
  setCaret(caret: number): void;
  fieldRef: RefObject<HTMLTextAreaElement | null>;
  menu: ComposerMenu | null;
  onHideMenu(): void;
  pendingFiles: readonly PendingFile[];
  pendingImages: readonly PreparedImage[];
  removeFile(index: number): void;
  removeImage(index: number): void;
  addFiles(files: PlatformFile[]): void;
  sidePanel: SidePanel;
  setSidePanel(panel: SidePanel): void;
  send(): void;
  stop(): void;
  compact(): void;
  patch(patch: Partial<ChatRecord>): void;
  setApproval(auto: boolean): void;
  resumeLoop(): void;
}

export function ContextMeter({
  used,
  total,
  onCompact,
  disabled,
}: {
  used: number;
  total: number;
  onCompact: () => void;
  disabled: boolean;
}) {
  const ratio = Math.min(1, total > 0 ? used / total : 0);
  const percent = Math.round(ratio * 100);
  const level = ratio >= 0.85 ? "high" : ratio >= 0.7 ? "mid" : "low";
  const circumference = 2 * Math.PI * 7;
  return (
    <button
      className={`context-meter ${level}`}
      disabled={disabled}
      onClick={onCompact}
      title={t.contextUsage(figure(used), figure(total), percent)}
    >
      <svg width={18} height={18} viewBox="0 0 18 18" aria-hidden="true">
        <circle cx={9} cy={9} r={7} fill="none" stroke="currentColor" strokeWidth={2.5} opacity={0.2} />
        <circle
          cx={9}
          cy={9}
          r={7}
          fill="none"
          stroke="currentColor"
          strokeWidth={2.5}
          strokeDasharray={`${ratio * circumference} ${circumference}`}
          transform="rotate(-90 9 9)"
        />
      </svg>
      {percent}%
    </button>
  );
}

function LoopBar({
  chat,
  busy,
  modelResolves,
  onResume,
}: {
  chat: ChatRecord;
  busy: boolean;
  modelResolves: boolean;
  onResume: () => void;
}) {
  const loop = chat.loop;
  if (!loop || loop.status === "done") return null;
  const running = loop.status === "running";
  const detail = loop.reason ? loop.error || messages.loop.reason[loop.reason] : loop.goal;
  return (
    <div className="loop-bar">
      <Icon name="refresh" size={14} className={running ? "spin" : undefined} />
      <strong>{running ? messages.loop.running(loop.turns, loop.limit) : messages.loop.stopped(loop.turns)}</strong>
      <span> · {detail}</span>
      {loop.status === "paused" && (
        <button disabled={busy || !modelResolves} onClick={onResume}>
          {messages.loop.resume}
        </button>
      )}
    </div>
  );
}

function SchemaPanel({
  chat,
  patch,
  onClose,
}: {
  chat: ChatRecord;
  patch: (p: Partial<ChatRecord>) => void;
  onClose: () => void;
}) {
  const [copy, setCopy] = useState(() => chat.schema ?? { name: NEW_SCHEMA_NAME, text: "" });
  const changed = useRef(false);
  const commit = () => {
    changed.current = false;
    patch({ schema: copy.text.trim() === "" ? undefined : copy });
  };
  const close = () => {
    if (changed.current) commit();
    onClose();
  };
  const edit = (next: typeof copy) => {
    changed.current = true;
    setCopy(next);
  };
  const check = copy.text.trim() === "" ? null : checkSchema(copy);
  const s = messages.schema;
  return (
    <OffCanvas
      title={s.title}
      icon="braces"
      onClose={close}
      actions={chat.schema ? <button onClick={() => patch({ schema: undefined })}>{s.remove}</button> : undefined}
    >
      <p className="muted">{s.intro}</p>
      <label className="field-label">{s.name}</label>
      <input
        className="mono"
        value={copy.name}
        onChange={(e) => edit({ ...copy, name: e.target.value })}
        onBlur={commit}
      />
      <label className="field-label">{s.text}</label>
      <CodeEditor
        value={copy.text}
        lang="json"
        placeholder={s.placeholder}
        invalid={check?.ok === false}
        onChange={(text) => edit({ ...copy, text })}
        onBlur={commit}
        rows={12}
      />
      {check && <div className={check.ok ? "schema-ok" : "schema-error"}>{check.ok ? s.valid : check.error}</div>}
    </OffCanvas>
  );
}

export function Composer(p: ComposerProps) {
  const features = featureFlags(p.config);
  const [cursor, setCursor] = useState(0);
  const [dragging, setDragging] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const menuKey = p.menu ? `${p.menu.token.kind}${p.menu.token.query}` : "";
  useEffect(() => setCursor(0), [menuKey]);
  const menuList = useRef<HTMLDivElement>(null);
  useEffect(() => {
    menuList.current?.querySelector(".menu-item.active")?.scrollIntoView({ block: "nearest" });
  }, [cursor]);

  const pick = (index: number) => {
    const menu = p.menu;
    const item = menu?.items[index];
    if (!menu || !item) return;
    const rest = p.text.slice(p.caret).replace(/^\S*/, "").replace(/^ /, "");
    const text = `${p.text.slice(0, menu.token.start)}${item.value} ${rest}`;
    p.setText(text, menu.token.start + item.value.length + 1);
    p.fieldRef.current?.focus();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    const action = composerKeyAction(
      { key: e.key, shift: e.shiftKey, ctrl: e.ctrlKey, composing: e.nativeEvent.isComposing },
      p.menu,
      cursor,
      features.planMode,
    );
    if (action === "none") return;
    e.preventDefault();
    if (action === "down" || action === "up") setCursor(moveCursor(cursor, action, p.menu?.items.length ?? 0));
    else if (action === "pick") pick(cursor);
    else if (action === "hide") p.onHideMenu();
    else if (action === "toggleMode") {
      if (!p.running) p.patch({ mode: p.mode === "plan" ? undefined : "plan" });
    } else p.send();
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = [...e.clipboardData.files];
    if (files.length === 0) return;
    e.preventDefault();
    p.addFiles(files);
  };
  const onDrop = (e: DragEvent) => {
    setDragging(false);
    const files = [...e.dataTransfer.files];
    if (files.length === 0) return;
    e.preventDefault();
    p.addFiles(files);
  };

  const options = modelOptions(p.models, p.config, p.modelRef);
  const schemaState = !hasSchema(p.chat.schema) ? "off" : checkSchema(p.chat.schema).ok ? "on" : "bad";
  const nothing = p.text.trim() === "" && p.pendingFiles.length === 0 && p.pendingImages.length === 0;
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
      {p.sidePanel === "params" && (
        <OffCanvas title={messages.params.title} icon="sliders" onClose={() => p.setSidePanel(null)}>
          <p className="muted">{messages.params.panelIntro}</p>
          <ParamsEditor
            value={p.chat.params}
            fallback={p.config.modelParams}
            resetHint={messages.params.resetChatHint}
            onChange={(params: ModelParams) => p.patch({ params: Object.keys(params).length > 0 ? params : undefined })}
          />
        </OffCanvas>
      )}
      {p.sidePanel === "schema" && <SchemaPanel chat={p.chat} patch={p.patch} onClose={() => p.setSidePanel(null)} />}
      {p.menu && (
        <div className="composer-menu" role="listbox" aria-label={p.menu.title} ref={menuList}>
          <div className="menu-title">{p.menu.title}</div>
          {p.menu.items.length === 0 ? (
            <div className="menu-empty">{messages.common.noResults}</div>
          ) : (
            p.menu.items.map((item, i) => (
              <div
                key={item.value}
                role="option"
                aria-selected={i === cursor}
                className={`menu-item${i === cursor ? " active" : ""}`}
                onMouseEnter={() => setCursor(i)}
                onMouseDown={(e) => {
                  e.preventDefault();
                  pick(i);
                }}
              >
                <Icon name={item.icon} size={14} />
                <span className="menu-label">{item.label}</span>
                {item.hint && <span className="menu-hint">{item.hint}</span>}
              </div>
            ))
          )}
        </div>
      )}
      <div
        className={`composer ${p.mode}${p.busy ? " busy" : ""}${dragging ? " dragging" : ""}`}
        onDragOver={(e) => {
          if (e.dataTransfer.types.includes("Files")) {
            e.preventDefault();
            setDragging(true);
          }
        }}
        onDragLeave={() => setDragging(false)}
        onDrop={onDrop}
      >
        {dragging && <div className="composer-drop">{t.dropImages}</div>}
        {(p.pendingFiles.length > 0 || p.pendingImages.length > 0) && (
          <div className="pending">
            {p.pendingFiles.map((file, i) => (
              <span
                key={i}
                className="chip pending-file"
                title={file.readable ? file.name : `${file.name} — ${t.fileBinary}`}
              >
                <Icon name="file" size={13} /> {file.name} <span className="muted">{formatBytes(file.size)}</span>
                <button
                  className="icon-button"
                  aria-label={t.removeFile}
                  title={t.removeFile}
                  onClick={() => p.removeFile(i)}
                >
                  <Icon name="x" size={12} />
                </button>
              </span>
            ))}
            {p.pendingImages.map((image, i) => (
              <span key={i} className="pending-image" title={image.name}>
                <img src={image.preview} alt={image.name} />
                <button
                  className="icon-button"
                  aria-label={t.removeImage}
                  title={t.removeImage}
                  onClick={() => p.removeImage(i)}
                >
                  <Icon name="x" size={12} />
                </button>
              </span>
            ))}
          </div>
        )}
        <textarea
          ref={p.fieldRef}
          className="composer-field"
          value={p.text}
          rows={fieldRows(p.text)}
          placeholder={placeholder}
          onChange={(e) => p.setText(e.target.value, e.target.selectionStart)}
          onSelect={(e) => p.setCaret(e.currentTarget.selectionStart)}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
        />
        <div className="control-bar">
          <input
            ref={fileInput}
            type="file"
            multiple
            hidden
            onChange={(e) => {
              const files = [...(e.target.files ?? [])];
              e.target.value = "";
              if (files.length > 0) p.addFiles(files);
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
          {p.usage && (
            <ContextMeter used={p.usage.used} total={p.contextWindow} onCompact={p.compact} disabled={p.busy} />
          )}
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
          {features.planMode && (
            <button
              className={`toggle mode-${p.mode}`}
              title={t.modeHint}
              disabled={p.running}
              onClick={() => p.patch({ mode: p.mode === "plan" ? undefined : "plan" })}
            >
              <Icon name={p.mode === "plan" ? "map" : "code"} size={14} />{" "}
              {p.mode === "plan" ? t.modePlan : t.modeBuild}
            </button>
          )}
          {features.planMode && (features.params || features.schema) && <span className="separator" />}
          {features.params && (
            <button
              className={`toggle${p.chat.params ? " on" : ""}`}
              title={messages.params.hint}
              disabled={p.busy}
              onClick={() => p.setSidePanel(p.sidePanel === "params" ? null : "params")}
            >
              <Icon name="sliders" size={14} /> {messages.params.button}
            </button>
          )}
          {features.schema && (
            <button
              className={`toggle schema-${schemaState}`}
              title={messages.schema.hint}
              disabled={p.busy}
              onClick={() => p.setSidePanel(p.sidePanel === "schema" ? null : "schema")}
            >
              <Icon name="braces" size={14} /> {messages.schema.button}
            </button>
          )}
          {(features.planMode || features.params || features.schema) && <span className="separator" />}
          {features.memory && (
            <button
              className={`toggle${p.chat.memory !== false ? " on" : ""}`}
              aria-pressed={p.chat.memory !== false}
              title={p.chat.memory !== false ? t.memoryOnHint : t.memoryOffHint}
              disabled={p.running}
              onClick={() => p.patch({ memory: p.chat.memory === false ? undefined : false })}
            >
              <Icon name="brain" size={14} /> {p.chat.memory !== false ? t.memoryOn : t.memoryOff}
            </button>
          )}
          <button
            className={`toggle${p.approvalAuto ? " on" : ""}`}
            aria-pressed={p.approvalAuto}
            title={p.approvalAuto ? t.approvalAutoHint : t.approvalAskHint}
            onClick={() => p.setApproval(!p.approvalAuto)}
          >
            <Icon name={p.approvalAuto ? "shieldCheck" : "shield"} size={14} />{" "}
            {p.approvalAuto ? t.approvalAuto : t.approvalAsk}
          </button>
          {features.multiAgent && (
            <button
              className={`toggle${p.chat.multi ? " on" : ""}`}
              aria-pressed={p.chat.multi === true}
              title={p.chat.multi ? t.multiOnHint : t.multiOffHint}
              disabled={p.running}
              onClick={() => p.patch({ multi: p.chat.multi ? undefined : true })}
            >
              <Icon name="agents" size={14} /> {p.chat.multi ? t.multiOn : t.multiOff}
            </button>
          )}
          <span className="spacer" />
          {p.questionPending && (
            <button
              className="send-button"
              title={t.send}
              aria-label={t.send}
              disabled={p.text.trim() === ""}
              onClick={p.send}
            >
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
      </div>
      <div className="composer-note">{t.hint}</div>
    </div>
  );
}
