export { CodeEditor, type CodeEditorProps } from "./CodeEditor";
export { Markdown, MarkdownView, type MarkdownViewProps } from "./MarkdownView";
export { escapeHtml, highlightCode } from "./highlight";
export { highlightJsonSource, highlightMarkdownSource, renderMarkdown } from "./render";
