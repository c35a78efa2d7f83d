// The text field with its "@"/"/" menu and the box around it that takes dropped files. It is
// the one part of the page that a keystroke redraws: the pending files and the control bar
// come in as elements made by the composer, so they stay as they are.
import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type ClipboardEvent,
  type KeyboardEvent,
  type ReactNode,
  type RefObject,
} from "react";
import type { ChatRecord } from "../../storage/records";
import type { PlatformFile } from "./attachments";
import type { ComposerDraft } from "./composerDraft";
import { composerKeyAction, fieldRows, moveCursor } from "./composerMenu";
import { ComposerMenuList } from "./ComposerMenuList";
import { markComposerDrawn } from "./composerDrawnMark";
import { useDraft } from "./useComposerDraft";
import { useComposerMenu, type MenuInputs } from "./useComposerMenu";
import { messages } from "../../texts/index";

export interface ComposerFieldProps {
  draft: ComposerDraft;
  fieldRef: RefObject<HTMLTextAreaElement | null>;
  menuInputs: MenuInputs;
  planMode: boolean;
  mode: "plan" | "build";
  busy: boolean;
  running: boolean;
  placeholder: string;
  addFiles(files: PlatformFile[]): void;
  send(): void;
  patch(patch: Partial<ChatRecord>): void;
  pending: ReactNode;
  controls: ReactNode;
}

export function ComposerField(p: ComposerFieldProps) {
  const { draft, fieldRef } = p;
  const state = useDraft(draft);
  const { menu, cursor, setCursor } = useComposerMenu(state, p.menuInputs);
  const [dragging, setDragging] = useState(false);
  const menuList = useRef<HTMLDivElement>(null);
  // Where the caret goes once a picked item's text is in the field: placed in the commit that
  // puts the text there, so nothing typed or selected in between is undone by it.
  const caretAfterPick = useRef<number | null>(null);
  useLayoutEffect(markComposerDrawn, []);
  useLayoutEffect(() => {
    const at = caretAfterPick.current;
    if (at === null) return;
    caretAfterPick.current = null;
    fieldRef.current?.setSelectionRange(at, at);
  });
  useEffect(() => {
    menuList.current?.querySelector(".menu-item.active")?.scrollIntoView({ block: "nearest" });
  }, [cursor]);

  const pick = (index: number) => {
    const item = menu?.items[index];
    if (!menu || !item) return;
    const rest = state.text.slice(state.caret).replace(/^\S*/, "").replace(/^ /, "");
    const at = menu.token.start + item.value.length + 1;
    caretAfterPick.current = at;
    draft.setText(`${state.text.slice(0, menu.token.start)}${item.value} ${rest}`, at);
    fieldRef.current?.focus();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    const press = { key: e.key, shift: e.shiftKey, ctrl: e.ctrlKey, composing: e.nativeEvent.isComposing };
    const action = composerKeyAction(press, menu, cursor, p.planMode);
    if (action === "none") return;
    e.preventDefault();
    if (action === "down" || action === "up") setCursor(moveCursor(cursor, action, menu?.items.length ?? 0));
    else if (action === "pick") pick(cursor);
    else if (action === "hide") draft.hideMenu();
    else if (action === "toggleMode") {
      if (!p.running) p.patch({ mode: p.mode === "plan" ? undefined : "plan" });
    } else p.send();
  };

  const takeFiles = (files: File[], e: { preventDefault(): void }) => {
    if (files.length === 0) return;
    e.preventDefault();
    p.addFiles(files);
  };
  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => takeFiles([...e.clipboardData.files], e);

  return (
    <>
      {menu && <ComposerMenuList menu={menu} cursor={cursor} listRef={menuList} onHover={setCursor} onPick={pick} />}
      <div
        className={`composer ${p.mode}${p.busy ? " busy" : ""}${dragging ? " dragging" : ""}`}
        onDragOver={(e) => {
          if (e.dataTransfer.types.includes("Files")) {
            e.preventDefault();
            setDragging(true);
          }
        }}
        onDragLeave={() => setDragging(false)}
        onDrop={(e) => {
          setDragging(false);
          takeFiles([...e.dataTransfer.files], e);
        }}
      >
        {dragging && <div className="composer-drop">{messages.chat.dropImages}</div>}
        {p.pending}
        <textarea
          ref={fieldRef}
          className="composer-field"
          value={state.text}
          rows={fieldRows(state.text)}
          placeholder={p.placeholder}
          onChange={(e) => draft.setText(e.target.value, e.target.selectionStart)}
          onSelect={(e) => draft.setCaret(e.currentTarget.selectionStart)}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
        />
        {p.controls}
      </div>
    </>
  );
}
