// A path, command, argument or file name as the person must read it before choosing or
// approving it: hidden characters and long gaps drawn as marks (visibleMarks.ts).
import { Fragment, useMemo } from "react";
import { visibleMarks, type MarkedText } from "./visibleMarks";

/** Pieces made beforehand (several fields of one request, a list's names). */
export function MarkedPieces({ marked }: { marked: MarkedText }) {
  return (
    <>
      {marked.pieces.map((piece, i) =>
        piece.kind === "mark" ? (
          <span key={i} className="hidden-mark">
            {piece.text}
          </span>
        ) : (
          <Fragment key={i}>{piece.kind === "text" ? piece.text : "\n"}</Fragment>
        ),
      )}
    </>
  );
}

/** `text` with its marks; `blanks` also counts long gaps and line breaks (the default for names). */
export function Marked({ text, blanks = true }: { text: string; blanks?: boolean }) {
  const marked = useMemo(() => visibleMarks(text, { blanks }), [text, blanks]);
  if (marked.pieces.length === 1 && marked.pieces[0]!.kind === "text") return <>{text}</>;
  return <MarkedPieces marked={marked} />;
}
