// The Markdown of a chat's rows rendered before the task that draws them. A row's Markdown (its
// code coloured, the first block of a language compiling that language's grammar, then
// sanitised) cost as much as the rest of its drawing together: a chat just opened renders each
// row it is about to draw in a task of its own, and the drawing task finds the HTML ready.
import type { ChatMessage } from "../../storage/records";
import { structuredText } from "./messageDisplay";

/** The Markdown texts a message's row shows as drawn (folded parts, such as reasoning, are not). */
export function rowMarkdownTexts(message: ChatMessage): string[] {
  if (message.role === "user") return message.loop === undefined ? [message.content] : [];
  if (message.role !== "assistant" || message.content === "") return [];
  return [message.structured ? "```json\n" + structuredText(message.content) + "\n```" : message.content];
}

export interface AheadServices {
  /** Whether texts can be rendered ahead: not while the Markdown view is not in (rows show them plain). */
  ready(): boolean;
  render(text: string): void;
  nextTask(): Promise<void>;
  /** The drawing was called off (another chat opened): nothing more is rendered. */
  stale(): boolean;
}

/**
 * Renders the rows' Markdown, each message in a task of its own, and settles in a task after the
 * last one rendered (at once when there is nothing to render, or nothing can be).
 */
export async function renderRowsAhead(rows: readonly ChatMessage[], services: AheadServices): Promise<void> {
  let rendered = false;
  for (const message of rows) {
    const texts = rowMarkdownTexts(message);
    if (texts.length === 0) continue;
    if (!services.ready()) return;
    await services.nextTask();
    if (services.stale()) return;
    for (const text of texts) services.render(text);
    rendered = true;
  }
  if (rendered) await services.nextTask();
}
