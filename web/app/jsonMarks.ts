// A tool call's arguments as the approval shows them: JSON indented by 2 spaces, where every
// key and string value is marked as a path or command is (hidden characters, long gaps and
// line breaks counted), while the indentation of the JSON itself stays plain text.
import { visibleMarks, type MarkedPiece, type MarkedText } from "./visibleMarks";

export function jsonMarks(value: unknown): MarkedText {
  const out: MarkedText = { pieces: [], hidden: false, blanks: false };
  const text = (t: string) => {
    const last = out.pieces.at(-1);
    if (last?.kind === "text") last.text += t;
    else out.pieces.push({ kind: "text", text: t });
  };
  const string = (s: string) => {
    const marked = visibleMarks(s, { blanks: true });
    out.hidden ||= marked.hidden;
    out.blanks ||= marked.blanks;
    text('"');
    for (const piece of marked.pieces) {
      // One JSON string stays on one line: a line break is its mark ("↵" or a counted one).
      if (piece.kind === "text") text(JSON.stringify(piece.text).slice(1, -1));
      else if (piece.kind === "mark") out.pieces.push(piece satisfies MarkedPiece);
    }
    text('"');
  };
  const walk = (v: unknown, indent: string) => {
    if (typeof v === "string") return string(v);
    if (v === null || typeof v !== "object") return text(JSON.stringify(v) ?? "null");
    const inner = `${indent}  `;
    const entries: [string | null, unknown][] = Array.isArray(v)
      ? v.map((item) => [null, item])
      : Object.entries(v).filter(([, item]) => item !== undefined);
    const [open, close] = Array.isArray(v) ? ["[", "]"] : ["{", "}"];
    if (entries.length === 0) return text(open + close);
    text(open);
    entries.forEach(([key, item], i) => {
      out.pieces.push({ kind: "break" });
      text(inner);
      if (key !== null) {
        string(key);
        text(": ");
      }
      walk(item, inner);
      if (i < entries.length - 1) text(",");
    });
    out.pieces.push({ kind: "break" });
    text(indent + close);
  };
  walk(value, "");
  return out;
}
