import { useEffect, useLayoutEffect, useRef } from "react";
import "katex/dist/katex.min.css";
import "./markdown.css";
import { getBackend } from "../../backend";
import { chat } from "../../texts/chat";
import { askConfirm } from "../layout/dialogs";
import { decorateRendered, handleRenderedClick, type ClickHandlers } from "./decorate";
import { drawDiagrams } from "./diagrams";
import { layOutInPieces } from "./longParagraphs";
import { addBreakOpportunities } from "./longRuns";
import { fillLongTexts } from "./longTexts";
import { useRenderedHtml } from "./useRenderedHtml";
import { layOutInLines } from "./wholeLines";

export interface MarkdownViewProps {
  text: string;
  /** The text is still growing: diagrams wait until it stops. */
  streaming?: boolean;
  /** Denser style for bubbles, notes and cards. */
  compact?: boolean;
  /** Opener of outside links; the facade's URL opener unless given. */
  openUrl?: (url: string) => void;
}

const defaultOpenUrl = (url: string) => void getBackend().then((backend) => backend.openUrl(url));
const copyText = (text: string) => navigator.clipboard.writeText(text);
const confirmLink = (shown: string, address: string) =>
  askConfirm(chat.linkMismatch(shown, address), {
    title: chat.linkMismatchTitle,
    confirmLabel: chat.linkOpen,
    danger: true,
  });

export function MarkdownView({
  text,
  streaming = false,
  compact = false,
  openUrl = defaultOpenUrl,
}: MarkdownViewProps) {
  const ref = useRef<HTMLDivElement>(null);
  const shown = useRenderedHtml(text);
  const { html, longRun: longRuns } = shown;
  const longTexts = useRef(shown.longTexts);
  longTexts.current = shown.longTexts;
  const handlers = useRef<ClickHandlers>({ openUrl, copyText, confirmLink });
  handlers.current = { openUrl, copyText, confirmLink };

  useLayoutEffect(() => {
    if (!ref.current) return;
    // The long plain paragraphs come as text, not markup (longTexts.ts): into their places first.
    fillLongTexts(ref.current, longTexts.current);
    // Before the first layout: an unbroken run laid out whole would hold the page for long.
    const stopFitting = longRuns ? layOutInLines(ref.current) : undefined;
    if (longRuns) addBreakOpportunities(ref.current);
    // A paragraph of a great many lines would be laid out whole: it comes in pieces.
    const stopCutting = layOutInPieces(ref.current);
    decorateRendered(ref.current);
    return () => {
      stopFitting?.();
      stopCutting();
    };
  }, [html, longRuns, streaming]);

  useEffect(() => {
    if (!streaming && ref.current) void drawDiagrams(ref.current);
  }, [html, streaming]);

  return (
    <div
      ref={ref}
      className={compact ? "markdown markdown-compact" : "markdown"}
      // Contained so that nothing an answer styles can paint outside its own box.
      style={{ contain: "layout paint" }}
      onClick={(event) => ref.current && handleRenderedClick(event.nativeEvent, ref.current, handlers.current)}
      // A middle click opens a link as any other click does: through the same rule.
      onAuxClick={(event) =>
        event.button === 1 && ref.current && handleRenderedClick(event.nativeEvent, ref.current, handlers.current)
      }
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
}

/** Short name used by the chat screens. */
export const Markdown = MarkdownView;
