// The generic confirmation dialog: the first waiting `askConfirm`, modal, over everything.
import { useRef, useSyncExternalStore } from "react";
import { messages } from "../../texts/index";
import { answerDialog, currentDialog, subscribeDialogs } from "./dialogs";
import { useModalSurface } from "./modalSurface";

export function DialogQueue() {
  const entry = useSyncExternalStore(subscribeDialogs, currentDialog);
  const confirmRef = useRef<HTMLButtonElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const dialogRef = useRef<HTMLDivElement>(null);
  const backdropRef = useRef<HTMLDivElement>(null);
  useModalSurface(dialogRef, entry !== undefined && entry !== null, {
    layer: backdropRef,
    initialFocus: entry?.danger ? cancelRef : confirmRef,
    focusKey: entry,
    onEscape: () => entry && answerDialog(entry.id, false),
  });

  if (!entry) return null;
  const answer = (value: boolean) => answerDialog(entry.id, value);
  return (
    <div
      ref={backdropRef}
      className="dialog-backdrop"
      onPointerDown={(e) => e.target === e.currentTarget && answer(false)}
    >
      <div
        ref={dialogRef}
        className="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={`dialog-title-${entry.id}`}
      >
        <h2 id={`dialog-title-${entry.id}`}>{entry.title ?? messages.dialog.title}</h2>
        <p className="dialog-message">{entry.message}</p>
        <div className="dialog-buttons">
          <button ref={cancelRef} onClick={() => answer(false)}>
            {entry.cancelLabel ?? messages.common.cancel}
          </button>
          <button ref={confirmRef} className={entry.danger ? "danger" : "primary"} onClick={() => answer(true)}>
            {entry.confirmLabel ?? messages.dialog.confirm}
          </button>
        </div>
      </div>
    </div>
  );
}
