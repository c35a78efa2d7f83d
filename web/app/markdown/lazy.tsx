// The Markdown view, the code editor and the source colouring load their libraries (marked,
// DOMPurify, highlight.js, KaTeX) on first use, not with the first screen. Until they are
// in, a view shows its text plain and the editor is a plain text field.
import { lazy, Suspense, useEffect, useState, type ReactNode } from "react";
import { breakOffsets, hasLongRun, LONG_RUN_CLASS } from "./longRuns";
import type { CodeEditorProps } from "./CodeEditor";
import type { MarkdownViewProps } from "./MarkdownView";

type Engine = typeof import("./render");

let engine: Engine | null = null;
let loading: Promise<Engine> | null = null;
const waiting = new Set<() => void>();

/** Loads the renderer once; everyone waiting hears when it is in. */
export function loadMarkdownEngine(): Promise<Engine> {
  loading ??= import("./render").then((loaded) => {
    engine = loaded;
    for (const wake of [...waiting]) wake();
    return loaded;
  });
  return loading;
}

/** The renderer when loaded (starting the load otherwise); the component renders again once it is in. */
export function useMarkdownEngine(): Engine | null {
  const [, setReady] = useState(engine !== null);
  useEffect(() => {
    if (engine) return;
    const wake = () => setReady(true);
    waiting.add(wake);
    void loadMarkdownEngine();
    return () => void waiting.delete(wake);
  }, []);
  return engine;
}

/** The text re-indented and coloured as JSON; null when it is not JSON or the renderer is not in yet. */
export function highlightJsonSource(text: string): string | null {
  if (!engine) void loadMarkdownEngine();
  return engine ? engine.highlightJsonSource(text) : null;
}

/** Markdown source with its fenced blocks coloured; null without any or while the renderer loads. */
export function highlightMarkdownSource(text: string): string | null {
  if (!engine) void loadMarkdownEngine();
  return engine ? engine.highlightMarkdownSource(text) : null;
}

const LoadedMarkdownView = lazy(() => import("./MarkdownView").then((m) => ({ default: m.MarkdownView })));
const LoadedCodeEditor = lazy(() => import("./CodeEditor").then((m) => ({ default: m.CodeEditor })));

/** The most of a text shown plain while the renderer loads: laying out more would only delay it. */
const PLAIN_LIMIT = 20_000;

/** Text as it is, with break opportunities in long unbroken runs (they would freeze line breaking). */
function PlainText({ text: whole }: { text: string }) {
  const text = whole.length > PLAIN_LIMIT ? `${whole.slice(0, PLAIN_LIMIT)}…` : whole;
  if (!hasLongRun(text)) return <>{text}</>;
  const parts: ReactNode[] = [];
  let from = 0;
  for (const at of breakOffsets(text)) {
    parts.push(text.slice(from, at), <wbr key={at} />);
    from = at;
  }
  parts.push(text.slice(from));
  // Styled here too: the Markdown style sheet comes with the renderer.
  return (
    <span className={LONG_RUN_CLASS} style={{ wordBreak: "break-all" }}>
      {parts}
    </span>
  );
}

export function MarkdownView(props: MarkdownViewProps) {
  const plain = (
    <div
      className={props.compact ? "markdown markdown-compact" : "markdown"}
      style={{ whiteSpace: "pre-wrap", contain: "layout paint" }}
    >
      <PlainText text={props.text} />
    </div>
  );
  return (
    <Suspense fallback={plain}>
      <LoadedMarkdownView {...props} />
    </Suspense>
  );
}

/** Short name used by the chat screens. */
export const Markdown = MarkdownView;

export function CodeEditor(props: CodeEditorProps) {
  const plain = (
    <textarea
      className={props.className}
      rows={props.rows}
      placeholder={props.placeholder}
      spellCheck={false}
      value={props.value}
      onChange={(e) => props.onChange(e.target.value)}
      onBlur={props.onBlur}
    />
  );
  return (
    <Suspense fallback={plain}>
      <LoadedCodeEditor {...props} />
    </Suspense>
  );
}
