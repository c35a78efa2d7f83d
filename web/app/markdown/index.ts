// What the screens use of Markdown; the libraries behind it load on first use (lazy.tsx).
export type { CodeEditorProps } from "./CodeEditor";
export type { MarkdownViewProps } from "./MarkdownView";
export {
  canRenderAhead,
  CodeEditor,
  highlightJsonSource,
  highlightMarkdownSource,
  loadMarkdownEngine,
  Markdown,
  MarkdownView,
  renderMarkdownAhead,
  useMarkdownEngine,
} from "./lazy";
