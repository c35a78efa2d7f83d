// A long chat's file parsed a slice of its messages per task: JSON.parse of a file of megabytes
// holds the page's thread for tens of milliseconds and more. The program writes a chat as
// two-space JSON (chatsText.ts): the messages list opens on a line of its own at the record's
// level, each message starts a line four spaces in and the list closes on a line two spaces in.
// A line feed never stands inside a JSON string, so those lines are found by what starts them.
// The answer is always what JSON.parse of the whole text gives: a text of another shape, or one
// whose pieces do not parse, is parsed whole (which then throws as before).

const OPEN = '\n  "messages": [\n    ';
const CLOSE = "\n  ]";
/** Between two messages of the list, the second one's opening brace. */
const NEXT = ",\n    {";
/** About how much text one task parses. */
export const SLICE_CHARS = 256 * 1024;

/** Whether `at` is at the record's own level: inside its braces and nothing deeper, outside strings. */
function atRecordLevel(text: string, at: number): boolean {
  let depth = 0;
  let quoted = false;
  for (let i = 0; i < at; i++) {
    const c = text.charCodeAt(i);
    if (quoted) {
      if (c === 0x5c) i++;
      else if (c === 0x22) quoted = false;
    } else if (c === 0x22) quoted = true;
    else if (c === 0x7b || c === 0x5b) depth++;
    else if (c === 0x7d || c === 0x5d) depth--;
  }
  return depth === 1 && !quoted;
}

/** The record without its messages, or undefined when the text is not of the program's shape. */
function recordAround(text: string, open: number, close: number): Record<string, unknown> | undefined {
  const after = text.slice(close + CLOSE.length);
  // A key of that name after the list (the last one given is the one JSON.parse keeps) is left to it.
  if (after.includes('"messages":') || !atRecordLevel(text, open)) return undefined;
  try {
    const head: unknown = JSON.parse(`${text.slice(0, open)}\n  "messages": []${after}`);
    return typeof head === "object" && head !== null && !Array.isArray(head)
      ? (head as Record<string, unknown>)
      : undefined;
  } catch {
    return undefined;
  }
}

/** The value of the chat file's text, the same as JSON.parse(text), its messages parsed in slices. */
export async function parseChatInSlices(
  text: string,
  nextTask: () => Promise<void>,
  sliceChars = SLICE_CHARS,
): Promise<unknown> {
  const open = text.indexOf(OPEN);
  const close = open < 0 ? -1 : text.indexOf(CLOSE, open + OPEN.length);
  const head = close < 0 ? undefined : recordAround(text, open, close);
  if (!head) return JSON.parse(text);
  const messages: unknown[] = [];
  for (let at = open + OPEN.length; at < close;) {
    let end = text.indexOf(NEXT, Math.min(at + sliceChars, close));
    if (end < 0 || end > close) end = close;
    let slice: unknown[];
    try {
      slice = JSON.parse(`[${text.slice(at, end)}]`) as unknown[];
    } catch {
      // Cut inside a message (a file not indented as the program writes it), or damaged.
      return JSON.parse(text);
    }
    for (const message of slice) messages.push(message);
    at = end + 1;
    if (at < close) await nextTask();
  }
  head.messages = messages;
  return head;
}
