// The lexing worker: reads one long Markdown text into tokens, so the page's thread only turns
// tokens into HTML. Code colouring is a token hook and stays with the page.
import { createMarked, lexForPage, type LexedForPage } from "./markedSetup";

export interface LexRequest {
  text: string;
}

export type LexReply = ({ ok: true } & LexedForPage) | { ok: false; message: string };

const scope = globalThis as unknown as {
  onmessage: ((event: MessageEvent<LexRequest>) => void) | null;
  postMessage(reply: LexReply): void;
};

// Highlighting never runs here: lexing calls no token hook.
const markdown = createMarked((code) => code);

scope.onmessage = (event) => {
  try {
    scope.postMessage({ ok: true, ...lexForPage(markdown, event.data.text) });
  } catch (err) {
    scope.postMessage({ ok: false, message: err instanceof Error ? err.message : String(err) });
  }
};
