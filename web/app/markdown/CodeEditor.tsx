import { useLayoutEffect, useMemo, useRef, useState, type ClipboardEvent, type FormEvent } from "react";
import "./markdown.css";
import { editor as texts } from "../../texts/chat";
import {
  applyEdit,
  buildShown,
  findRegions,
  FoldHistory,
  gutterMarks,
  keepFolds,
  selectedValue,
  toggleFold,
  type FoldRegion,
  type FoldState,
} from "./folds";
import { highlightCode } from "./highlight";

export interface CodeEditorProps {
  value: string;
  onChange(value: string): void;
  onBlur?(): void;
  /** Highlighting language; detection when absent. */
  lang?: string;
  rows?: number;
  className?: string;
  invalid?: boolean;
  placeholder?: string;
  foldable?: boolean;
}

export function CodeEditor({
  value,
  onChange,
  onBlur,
  lang = "",
  rows,
  className,
  invalid,
  placeholder,
  foldable,
}: CodeEditorProps) {
  const [stored, setState] = useState<FoldState>({ value, folds: [] });
  let state = stored;
  if (state.value !== value) {
    // Changed from outside: keep the folds whose paths still exist.
    state = { value, folds: keepFolds(state.value, state.folds, value) };
    setState(state);
  }
  const area = useRef<HTMLTextAreaElement>(null);
  const layer = useRef<HTMLPreElement>(null);
  const gutter = useRef<HTMLDivElement>(null);
  const caret = useRef<number | null>(null);
  const history = useRef(new FoldHistory());

  const shown = useMemo(() => buildShown(state.value, state.folds), [state]);
  const regions = useMemo(() => (foldable ? findRegions(state.value) : []), [foldable, state.value]);
  const marks = useMemo(() => gutterMarks(state, regions), [state, regions]);
  const highlighted = useMemo(() => highlightCode(shown.text, lang), [shown.text, lang]);
  history.current.remember(shown.text, state);

  useLayoutEffect(() => {
    const textarea = area.current;
    if (!textarea) return;
    // A refused edit leaves the state as it was, so the area is put back by hand.
    if (textarea.value !== shown.text) textarea.value = shown.text;
    if (caret.current !== null) {
      textarea.setSelectionRange(caret.current, caret.current);
      caret.current = null;
    }
  });

  const commit = (next: FoldState, at: number) => {
    caret.current = at;
    setState(next);
    if (next.value !== state.value) onChange(next.value);
  };

  const edit = (text: string, at: number, inputType = "") => {
    const restored = inputType.startsWith("history") ? history.current.recall(text) : undefined;
    if (restored) return commit(restored, at);
    if (state.folds.length === 0) return commit({ value: text, folds: [] }, at);
    const result = applyEdit(state, text, at);
    commit({ value: result.value, folds: result.folds }, result.caret);
  };

  const onInput = (event: FormEvent<HTMLTextAreaElement>) => {
    const target = event.currentTarget;
    edit(target.value, target.selectionEnd, (event.nativeEvent as InputEvent).inputType ?? "");
  };

  const onCopy = (event: ClipboardEvent<HTMLTextAreaElement>, cut: boolean) => {
    if (shown.folds.length === 0) return;
    const { selectionStart: from, selectionEnd: to } = event.currentTarget;
    if (from === to) return;
    event.preventDefault();
    event.clipboardData.setData("text/plain", selectedValue(state, from, to));
    if (cut) edit(shown.text.slice(0, from) + shown.text.slice(to), from);
  };

  const toggle = (region: FoldRegion) => {
    const next = toggleFold(state, region);
    commit({ value: next.value, folds: next.folds }, next.caret);
    area.current?.focus();
  };

  const onScroll = () => {
    const textarea = area.current!;
    if (layer.current) {
      layer.current.scrollTop = textarea.scrollTop;
      layer.current.scrollLeft = textarea.scrollLeft;
    }
    if (gutter.current) gutter.current.scrollTop = textarea.scrollTop;
  };

  return (
    <div className={["code-editor", foldable ? "code-editor-foldable" : "", className ?? ""].filter(Boolean).join(" ")}>
      {foldable && (
        <div className="code-editor-gutter" ref={gutter} aria-hidden="false">
          <div className="code-editor-gutter-lines" style={{ height: `${shown.text.split("\n").length * 1.5}em` }}>
            {marks.map((mark) => (
              <button
                key={mark.region.start}
                type="button"
                tabIndex={-1}
                className="code-editor-fold"
                style={{ top: `${(mark.line - 1) * 1.5}em` }}
                title={mark.closed ? texts.unfold(mark.line) : texts.fold(mark.line)}
                aria-label={mark.closed ? texts.unfold(mark.line) : texts.fold(mark.line)}
                onMouseDown={(event) => event.preventDefault()}
                onClick={() => toggle(mark.region)}
              >
                {mark.closed ? "▸" : "▾"}
              </button>
            ))}
          </div>
        </div>
      )}
      <div className="code-editor-body">
        <pre className="code-editor-layer" ref={layer} aria-hidden="true">
          <code
            className={lang ? `hljs language-${lang}` : "hljs"}
            dangerouslySetInnerHTML={{ __html: `${highlighted}\n` }}
          />
        </pre>
        <textarea
          ref={area}
          className="code-editor-input"
          defaultValue={shown.text}
          rows={rows}
          placeholder={placeholder}
          aria-invalid={invalid || undefined}
          spellCheck={false}
          autoCapitalize="off"
          autoComplete="off"
          autoCorrect="off"
          wrap="off"
          onInput={onInput}
          onBlur={onBlur}
          onScroll={onScroll}
          onCopy={(event) => onCopy(event, false)}
          onCut={(event) => onCopy(event, true)}
        />
      </div>
    </div>
  );
}
