// The chat's switches in the control bar: plan or build, parameters and answer schema panels,
// memory, automatic approval and multi-agent.
import { checkSchema, hasSchema } from "../../chat/answerSchema";
import { messages } from "../../texts/index";
import { Icon } from "../layout/icons";
import type { ControlBarProps } from "./ControlBar";

const t = messages.chat;

export function ChatToggles(p: ControlBarProps) {
  const { features, chat } = p;
  const schemaState = !hasSchema(chat.schema) ? "off" : checkSchema(chat.schema).ok ? "on" : "bad";
  const togglePanel = (panel: "params" | "schema") => p.setSidePanel(p.sidePanel === panel ? null : panel);
  return (
    <>
      {features.planMode && (
        <button
          className={`toggle mode-${p.mode}`}
          title={t.modeHint}
          disabled={p.running}
          onClick={() => p.patch({ mode: p.mode === "plan" ? undefined : "plan" })}
        >
          <Icon name={p.mode === "plan" ? "map" : "code"} size={14} />{" "}
          <span className="toggle-label">{p.mode === "plan" ? t.modePlan : t.modeBuild}</span>
        </button>
      )}
      {features.planMode && (features.params || features.schema) && <span className="separator" />}
      {features.params && (
        <button
          className={`toggle${chat.params ? " on" : ""}`}
          title={messages.params.hint}
          disabled={p.busy}
          onClick={() => togglePanel("params")}
        >
          <Icon name="sliders" size={14} /> <span className="toggle-label">{messages.params.button}</span>
        </button>
      )}
      {features.schema && (
        <button
          className={`toggle schema-${schemaState}`}
          title={messages.schema.hint}
          disabled={p.busy}
          onClick={() => togglePanel("schema")}
        >
          <Icon name="braces" size={14} /> <span className="toggle-label">{messages.schema.button}</span>
        </button>
      )}
      {(features.planMode || features.params || features.schema) && <span className="separator" />}
      {features.memory && (
        <button
          className={`toggle${chat.memory !== false ? " on" : ""}`}
          aria-pressed={chat.memory !== false}
          title={chat.memory !== false ? t.memoryOnHint : t.memoryOffHint}
          disabled={p.running}
          onClick={() => p.patch({ memory: chat.memory === false ? undefined : false })}
        >
          <Icon name="brain" size={14} />{" "}
          <span className="toggle-label">{chat.memory !== false ? t.memoryOn : t.memoryOff}</span>
        </button>
      )}
      <button
        className={`toggle${p.approvalAuto ? " on" : ""}`}
        aria-pressed={p.approvalAuto}
        title={p.approvalAuto ? t.approvalAutoHint : t.approvalAskHint}
        onClick={() => p.setApproval(!p.approvalAuto)}
      >
        <Icon name={p.approvalAuto ? "shieldCheck" : "shield"} size={14} />{" "}
        <span className="toggle-label">{p.approvalAuto ? t.approvalAuto : t.approvalAsk}</span>
      </button>
      {features.multiAgent && (
        <button
          className={`toggle${chat.multi ? " on" : ""}`}
          aria-pressed={chat.multi === true}
          title={chat.multi ? t.multiOnHint : t.multiOffHint}
          disabled={p.running}
          onClick={() => p.patch({ multi: chat.multi ? undefined : true })}
        >
          <Icon name="agents" size={14} /> <span className="toggle-label">{chat.multi ? t.multiOn : t.multiOff}</span>
        </button>
      )}
    </>
  );
}
