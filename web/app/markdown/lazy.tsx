// The Markdown view, the code editor and the source colouring load their libraries (marked,
// DOMPurify, highlight.js, KaTeX) on first use, not with the first screen. Until they are
// in, a view shows its text plain and the editor is a plain text field.
import { lazy, Suspense, useEffect, useState, type ReactNode } from "react";
import { nextTask } from "../../storage/nextTask";
import { afterPaint } from "../state/afterPaint";
import { breakOffsets, hasLongRun, LONG_RUN_CLASS, LONG_RUN_STYLE } from "./longRuns";
import type { CodeEditorProps } from "./CodeEditor";
import type { MarkdownViewProps } from "./MarkdownView";

type Engine = typeof import("./render");

/**
 * The renderer's libraries, each brought in by a task of its own before the renderer: the code
 * of all of them evaluated at once held the page's thread for a few hundred milliseconds on a
 * busy machine. One already in costs nothing.
 */
const LIBRARIES: (() => Promise<unknown>)[] = [
  () => import("./highlight"),
  () => import("katex"),
  () => import("marked"),
  () => import("dompurify"),
];

let libraries: Promise<void> | null = null;

function loadLibraries(): Promise<void> {
  libraries ??= (async () => {
    for (const load of LIBRARIES) {
      await load();
      await nextTask();
    }
  })();
  return libraries;
}

let engine: Engine | null = null;
let loading: Promise<Engine> | null = null;
const waiting = new Set<() => void>();

/** Loads the renderer once; everyone waiting hears when it is in. */
export function loadMarkdownEngine(): Promise<Engine> {
  loading ??= loadLibraries()
    .then(() => import("./render"))
    .then((loaded) => {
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
    <span className={LONG_RUN_CLASS} style={LONG_RUN_STYLE}>
      {parts}
    </span>
  );
}

type LoadedView = typeof import("./MarkdownView").MarkdownView;

let view: LoadedView | null = null;
let ahead: ((text: string) => void) | null = null;
let viewLoading: Promise<void> | null = null;
const viewWaiting = new Set<() => void>();

function loadMarkdownView(): Promise<void> {
  viewLoading ??= loadLibraries()
    .then(() => Promise.all([import("./MarkdownView"), import("./useRenderedHtml")]))
    .then(([loaded, rendering]) => {
      view = loaded.MarkdownView;
      ahead = rendering.renderAhead;
      for (const wake of [...viewWaiting]) wake();
    });
  return viewLoading;
}

/** Whether a text can be rendered ahead: not while the Markdown view is not in (it draws text plain then). */
export function canRenderAhead(): boolean {
  return ahead !== null;
}

/** Renders a text a Markdown view is about to draw, so that the view finds it ready (useRenderedHtml.ts). */
export function renderMarkdownAhead(text: string): void {
  ahead?.(text);
}

/**
 * Shows the text plain until the Markdown view is in. Its libraries start loading only after
 * the frame that shows the plain text has been painted: evaluating them takes the page's
 * thread for a while, and a chat opened right after start-up should show first.
 */
export function MarkdownView(props: MarkdownViewProps) {
  const [, setReady] = useState(view !== null);
  useEffect(() => {
    // In since this view was drawn: drawn again.
    if (view) return void setReady(true);
    let gone = false;
    const wake = () => setReady(true);
    viewWaiting.add(wake);
    void afterPaint().then(() => {
      if (!gone) loadMarkdownView().catch(() => undefined);
    });
    return () => {
      gone = true;
      viewWaiting.delete(wake);
    };
  }, []);
  if (view) {
    const Loaded = view;
    return <Loaded {...props} />;
  }
  return (
    <div
      className={props.compact ? "markdown markdown-compact" : "markdown"}
      style={{ whiteSpace: "pre-wrap", contain: "layout paint" }}
    >
      <PlainText text={props.text} />
    </div>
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
