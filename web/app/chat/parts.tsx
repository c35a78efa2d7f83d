// The pieces of a message: reasoning, tool calls, the ask_user card, sources,
// images, and the controls the multi-agent card takes. Thin: what they show comes from
// messageDisplay.ts.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { messages } from "../../texts/index";
import type { ImageRef, KnowledgeSource, ToolMessage } from "../../storage/records";
import { imageDataUrl, type ImageStore } from "../../tools/images";
import { activityLabel } from "../../engine/multiAgentText";
import { normalizeAskUser, type UserQuestion } from "../../tools/askUser";
import { Icon } from "../layout/icons";
import { Marked } from "../Marked";
import { MarkdownView } from "../markdown";
import { highlightJsonSource, highlightMarkdownSource, useMarkdownEngine } from "../markdown";
import { ElapsedTime, Spinner } from "./workMarks";
import { argumentsTail, askAnswerText, blockOf, liveTail, toolIcon, toolState } from "./messageDisplay";

const t = messages.chat;

/** Keeps a growing block at its bottom unless the user scrolled up. */
export function useFollowBottom(dep: unknown) {
  const ref = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  useLayoutEffect(() => {
    const el = ref.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
  }, [dep]);
  const onWheel = (e: React.WheelEvent) => {
    if (e.deltaY < 0) following.current = false;
  };
  const onScroll = () => {
    const el = ref.current;
    if (el && el.scrollHeight - el.scrollTop - el.clientHeight < 40) following.current = true;
  };
  return { ref, onWheel, onScroll };
}

function Block({ text, plainArguments }: { text: string; plainArguments?: boolean }) {
  // Drawn plain until the colouring library is in, then again coloured.
  useMarkdownEngine();
  const follow = useFollowBottom(text);
  const block = blockOf(text, plainArguments);
  const html =
    (block.kind === "json"
      ? highlightJsonSource(block.text)
      : block.kind === "markdown"
        ? highlightMarkdownSource(block.text)
        : null) ?? undefined;
  return (
    <div className="tool-block" ref={follow.ref} onWheel={follow.onWheel} onScroll={follow.onScroll}>
      {html !== undefined ? <pre dangerouslySetInnerHTML={{ __html: html }} /> : <pre>{block.text}</pre>}
    </div>
  );
}

export function ReasoningView({ text, active }: { text: string; active: boolean }) {
  const [open, setOpen] = useState(false);
  const follow = useFollowBottom(text);
  return (
    <div className={`reasoning${active ? " active" : ""}`}>
      <button className="reasoning-head" onClick={() => setOpen(!open)}>
        <Icon name="brain" size={15} />
        <span>{active ? t.thinking : t.reasoning}</span>
        {active && !open && <span className="live-tail">{liveTail(text)}</span>}
        {active && <Spinner />}
        <span className="fold-mark">{open ? "▾" : "▸"}</span>
      </button>
      {open && (
        <div className="reasoning-body" ref={follow.ref} onWheel={follow.onWheel} onScroll={follow.onScroll}>
          <MarkdownView text={text} compact streaming={active} />
        </div>
      )}
    </div>
  );
}

export function ImageThumbs({ images, store }: { images: readonly ImageRef[]; store: ImageStore | undefined }) {
  if (images.length === 0) return null;
  return (
    <div className="chat-images">
      {images.map((image) => (
        <ImageThumb key={image.file} image={image} store={store} />
      ))}
    </div>
  );
}

function ImageThumb({ image, store }: { image: ImageRef; store: ImageStore | undefined }) {
  const [url, setUrl] = useState<string | null | undefined>(undefined);
  const [large, setLarge] = useState(false);
  useEffect(() => {
    let live = true;
    if (!store) return;
    imageDataUrl(store, image).then(
      (u) => live && setUrl(u),
      () => live && setUrl(null),
    );
    return () => {
      live = false;
    };
  }, [image, store]);
  if (url === undefined) return <span className="chat-image placeholder" />;
  if (url === null) return <span className="chat-image missing">{t.imageMissing(image.name)}</span>;
  return (
    <button className={`chat-image${large ? " large" : ""}`} title={image.name} onClick={() => setLarge(!large)}>
      <img src={url} alt={image.name} />
    </button>
  );
}

export interface ToolCallProps {
  name: string;
  args: string;
  result: ToolMessage | undefined;
  writing: boolean;
  /** The chat's turn is running. */
  live: boolean;
  onStop?: () => void;
  store: ImageStore | undefined;
}

export function ToolCallView({ name, args, result, writing, live, onStop, store }: ToolCallProps) {
  const [open, setOpen] = useState(false);
  const state = toolState(result, live);
  const tail = argumentsTail(args, writing, open);
  const running = state === "running";
  return (
    <div className={`tool-call ${state}`}>
      <button className="tool-head" title={name} onClick={() => setOpen(!open)}>
        <Icon name={toolIcon(name)} size={15} />
        <span className="tool-label">
          <Marked text={activityLabel(name, args)} />
        </span>
        {tail !== undefined && <span className="live-tail">{tail}</span>}
        {running && <Spinner />}
        {running && result?.running && <ElapsedTime since={result.createdAt} />}
        <span className="fold-mark">{open ? "▾" : "▸"}</span>
      </button>
      {result?.images && <ImageThumbs images={result.images} store={store} />}
      {name === "run_command" && running && !open && result && (
        <div className="tool-terminal">
          <pre>{result.content || "…"}</pre>
          {onStop && (
            <button className="small-button" onClick={onStop}>
              {t.stopCommand}
            </button>
          )}
        </div>
      )}
      {open && (
        <div className="tool-body">
          <div className="tool-caption">{t.toolArgs}</div>
          <Block text={args} plainArguments />
          {result && (
            <>
              <div className="tool-caption">{t.toolResult}</div>
              {result.running && result.content === "" ? (
                <div className="muted">{running ? t.toolRunning : t.toolInterrupted}</div>
              ) : (
                <Block text={result.content} />
              )}
            </>
          )}
        </div>
      )}
    </div>
  );
}

function readQuestion(args: string): UserQuestion | null {
  try {
    return normalizeAskUser(JSON.parse(args));
  } catch {
    return null;
  }
}

export function AskCard({
  args,
  result,
  onAnswer,
}: {
  args: string;
  result: ToolMessage | undefined;
  onAnswer?: (text: string) => void;
}) {
  const [other, setOther] = useState("");
  const question = readQuestion(args);
  if (!question) return null;
  const answered = result && !result.running && result.error === undefined;
  const send = () => other.trim() !== "" && onAnswer?.(other.trim());
  return (
    <div className="ask-card">
      <div className="ask-question">
        <Icon name="chat" size={15} />
        <MarkdownView text={question.question} compact />
      </div>
      {answered ? (
        <div className="ask-answer">
          <strong>{t.askAnswer}</strong> {askAnswerText(result)}
        </div>
      ) : onAnswer ? (
        <div className="ask-options">
          {question.options.map((option, i) => (
            <button key={i} className="ask-option" onClick={() => onAnswer(option)}>
              {i + 1} {option}
            </button>
          ))}
          <div className="ask-other">
            <span>{question.options.length + 1}</span>
            <input
              value={other}
              placeholder={t.askOther}
              onChange={(e) => setOther(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && !e.nativeEvent.isComposing) send();
              }}
            />
            <button className="primary" disabled={other.trim() === ""} onClick={send}>
              {t.send}
            </button>
          </div>
        </div>
      ) : result?.error === undefined ? (
        <div className="muted">{t.askWaiting}</div>
      ) : null}
    </div>
  );
}

export function SourceList({ sources }: { sources: readonly KnowledgeSource[] }) {
  const [open, setOpen] = useState<number | null>(null);
  return (
    <div className="source-list">
      <span className="source-label">{t.sources}</span>
      {sources.map((source, i) => (
        <button key={i} className={`source${open === i ? " open" : ""}`} onClick={() => setOpen(open === i ? null : i)}>
          {source.n} {source.docName} · parte {source.chunk + 1}
        </button>
      ))}
      {open !== null && sources[open] && <pre className="source-text">{sources[open].text}</pre>}
    </div>
  );
}

export interface MultiControls {
  prompt: string;
  running: boolean;
  accept?: () => void;
  decline?: () => void;
  cancel: () => void;
}
