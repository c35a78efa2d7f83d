// One message of the chat: the user's bubble (or its editor), or the assistant's answer with
// its reasoning, run card, content, tool calls, notes, error, sources and action row.
import { useEffect, useRef, useState } from "react";
import { messages } from "../../texts/index";
import type { AssistantMessage, ChatMessage, ToolMessage, UserMessage } from "../../storage/records";
import type { ImageStore } from "../../tools/images";
import type { MultiAgentRun } from "../../engine/multiAgent";
import { Icon } from "../layout/icons";
import { Marked } from "../Marked";
import { MarkdownView } from "../markdown";
import { editorRows, isEmptyAnswer, routedTitle, structuredText, taskBadge, tokenInfo } from "./messageDisplay";
import type { Lookup } from "./messageMaps";
import { MultiAgentCard } from "./MultiAgentCard";
import { AskCard, ImageThumbs, ReasoningView, SourceList, ToolCallView, type MultiControls } from "./parts";

const t = messages.chat;

export interface MessageViewProps {
  message: ChatMessage;
  toolResults: Lookup<string, ToolMessage>;
  busy: boolean;
  /** The chat's turn is running: a tool without its result is still at work. */
  live: boolean;
  dimmed: boolean;
  details: boolean;
  hideUsage: boolean;
  duration?: string;
  store: ImageStore | undefined;
  onStopTool: () => void;
  onAnswer?: (text: string) => void;
  multi?: MultiControls;
  onEdit?: () => void;
  editing?: { laterCount: number; onSubmit: (text: string) => void; onCancel: () => void };
  onRegenerate?: () => void;
}

function CopyButton({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1_500);
    return () => clearTimeout(timer);
  }, [copied]);
  return (
    <button
      className="icon-button"
      title={copied ? t.copied : t.copy}
      aria-label={copied ? t.copied : t.copy}
      onClick={() =>
        void navigator.clipboard?.writeText(text).then(
          () => setCopied(true),
          () => undefined,
        )
      }
    >
      <Icon name={copied ? "check" : "copy"} size={15} />
    </button>
  );
}

export function MessageView(props: MessageViewProps) {
  const { message } = props;
  const className = props.dimmed ? "message dimmed" : "message";
  if (message.role === "user") {
    return (
      <div className={`${className} user`}>
        {props.editing ? (
          <MessageEditor message={message} {...props.editing} />
        ) : (
          <UserBubble {...props} message={message} />
        )}
      </div>
    );
  }
  if (message.role !== "assistant") return null;
  return (
    <div className={`${className} assistant`}>
      <AnswerView {...props} message={message} />
    </div>
  );
}

function UserBubble(props: MessageViewProps & { message: UserMessage }) {
  const { message } = props;
  if (message.loop !== undefined) {
    return (
      <div className="loop-line muted">
        <Icon name="refresh" size={14} /> {message.content}
      </div>
    );
  }
  return (
    <>
      <div className="bubble">
        {message.task && (
          <div className="task-badge">
            <Icon name="clock" size={13} /> {taskBadge(message.task.name, message.createdAt)}
          </div>
        )}
        <MarkdownView text={message.content} compact />
        <ImageThumbs images={message.images ?? []} store={props.store} />
        {message.attachments?.length ? (
          <div className="chips">
            {message.attachments.map((a, i) => (
              <span key={i} className="chip" title={a.name}>
                <Icon name="file" size={13} /> <Marked text={a.name} />
              </span>
            ))}
          </div>
        ) : null}
        {message.notice && <div className="warning-line">{message.notice}</div>}
      </div>
      <div className="message-actions">
        {props.onEdit && (
          <button
            className="icon-button"
            title={messages.rewind.editHint}
            aria-label={messages.rewind.editHint}
            onClick={props.onEdit}
          >
            <Icon name="pencil" size={15} />
          </button>
        )}
        <CopyButton text={message.content} />
      </div>
    </>
  );
}

function AnswerView(props: MessageViewProps & { message: AssistantMessage }) {
  const { message, busy, toolResults } = props;
  const empty = isEmptyAnswer(message);
  const usage = props.details && !props.hideUsage ? tokenInfo(message) : undefined;
  const showActions = !busy && (message.content !== "" || props.onRegenerate || props.duration || usage);
  return (
    <>
      {empty && busy && !message.reasoning && <WaitingRow text={t.waiting} />}
      {message.reasoning && <ReasoningView text={message.reasoning} active={empty && busy} />}
      {message.multi !== undefined && props.multi && (
        <MultiAgentCard run={message.multi as MultiAgentRun} controls={props.multi} />
      )}
      {message.content !== "" &&
        (message.structured ? (
          <MarkdownView text={"```json\n" + structuredText(message.content) + "\n```"} />
        ) : (
          <MarkdownView text={message.content} streaming={busy} />
        ))}
      {message.toolCalls?.map((call) =>
        call.name === "ask_user" ? (
          <AskCard
            key={call.id}
            args={call.arguments}
            result={toolResults.get(call.id)}
            onAnswer={toolResults.get(call.id)?.running ? props.onAnswer : undefined}
          />
        ) : (
          <ToolCallView
            key={call.id}
            name={call.name}
            args={call.arguments}
            result={toolResults.get(call.id)}
            writing={busy && !toolResults.has(call.id)}
            live={props.live}
            onStop={props.onStopTool}
            store={props.store}
          />
        ),
      )}
      {message.nudge && <div className="note-line">{t.nudge}</div>}
      {message.trimmed ? <div className="note-line">{messages.context.trimmed(message.trimmed)}</div> : null}
      {message.error !== undefined && <div className="error-box">{message.error}</div>}
      {message.sources?.length ? <SourceList sources={message.sources} /> : null}
      {showActions && (
        <div className="message-actions">
          {message.content !== "" && <CopyButton text={message.content} />}
          {props.onRegenerate && (
            <button
              className="icon-button"
              title={messages.rewind.regenerateHint}
              aria-label={messages.rewind.regenerateHint}
              onClick={props.onRegenerate}
            >
              <Icon name="refresh" size={15} />
            </button>
          )}
          {props.details &&
            (message.routedVia ? (
              <span className="meta" title={routedTitle(message)}>
                {message.routedVia}
              </span>
            ) : message.model ? (
              <span className="meta">{message.model}</span>
            ) : null)}
          {usage && (
            <span className="meta" title={usage.title}>
              {usage.text}
            </span>
          )}
          {props.duration && (
            <span className="meta" title={t.durationHint}>
              {props.duration}
            </span>
          )}
        </div>
      )}
    </>
  );
}

export function WaitingRow({ text }: { text: string }) {
  return (
    <div className="waiting-row">
      <span className="dots">
        <i />
        <i />
        <i />
      </span>
      {text}
    </div>
  );
}

function MessageEditor({
  message,
  laterCount,
  onSubmit,
  onCancel,
}: {
  message: UserMessage;
  laterCount: number;
  onSubmit: (text: string) => void;
  onCancel: () => void;
}) {
  const [text, setText] = useState(message.content);
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    const el = area.current;
    if (!el) return;
    el.focus();
    el.setSelectionRange(el.value.length, el.value.length);
  }, []);
  const submit = () => text.trim() !== "" && onSubmit(text.trim());
  return (
    <div className="message-editor">
      <textarea
        ref={area}
        value={text}
        rows={editorRows(text)}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.nativeEvent.isComposing) return;
          if (e.key === "Enter" && !e.shiftKey) {
            e.preventDefault();
            submit();
          } else if (e.key === "Escape") onCancel();
        }}
      />
      <div className="editor-bar">
        {laterCount > 0 && <span className="muted">{messages.rewind.laterTurns(laterCount)}</span>}
        <button onClick={onCancel}>{messages.rewind.cancel}</button>
        <button className="primary" disabled={text.trim() === ""} onClick={submit}>
          {messages.rewind.save}
        </button>
      </div>
    </div>
  );
}
