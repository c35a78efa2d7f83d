// Starts loading the Markdown view and its renderer ahead of their first use; a failure is
// left for that use to meet.
import { loadMarkdownEngine } from "./lazy";

export function preloadMarkdown(): void {
  loadMarkdownEngine().catch(() => undefined);
  import("./MarkdownView").catch(() => undefined);
}
