// The panel of the files the AI changed in this chat, turn by turn (newest first), each turn
// with its undo and each file with its diff.
import { useState } from "react";
import { messages } from "../../texts/index";
import type { ChatRecord, FileChange } from "../../storage/records";
import { diffRows, type DiffRow } from "../ApprovalDialog";
import { Icon } from "../layout/icons";
import { Marked } from "../Marked";
import { groupChangesByTurn } from "../../chat/turnSummary";

const t = messages.chat;
const MARK: Record<DiffRow["kind"], string> = { add: "+", del: "-", same: " ", fold: "" };
const CLASS: Record<DiffRow["kind"], string> = {
  add: "diff-add",
  del: "diff-del",
  same: "diff-same",
  fold: "diff-fold",
};

export function DiffView({ before, after }: { before: string | null; after: string | null }) {
  return (
    <pre className="diff-view">
      {diffRows(before ?? "", after ?? "").map((row, i) => (
        <div key={i} className={CLASS[row.kind]}>
          {row.kind === "fold" ? row.text : `${MARK[row.kind]} ${row.text}`}
        </div>
      ))}
    </pre>
  );
}

export function ChangesPanel({
  chat,
  busy,
  onUndo,
  onClose,
}: {
  chat: ChatRecord;
  busy: boolean;
  onUndo: (turnId: string) => void;
  onClose: () => void;
}) {
  const groups = groupChangesByTurn(chat);
  return (
    <aside className="changes-panel" aria-label={t.changesTitle}>
      <div className="changes-head">
        <strong>{t.changesTitle}</strong>
        <button
          className="icon-button"
          title={messages.common.close}
          aria-label={messages.common.close}
          onClick={onClose}
        >
          <Icon name="x" size={14} />
        </button>
      </div>
      <p className="changes-note">{t.changesNote}</p>
      {groups.length === 0 && <p className="muted">{t.changesEmpty}</p>}
      {groups.map((group) => (
        <section key={group.turnId} className="change-group">
          <div className="change-group-head">
            <span className="change-prompt" title={group.prompt}>
              «{group.prompt}»
            </span>
            {(group.changes.length > 0 || group.snapshot?.complete) && (
              <button
                className="turn-undo"
                disabled={busy}
                title={messages.turn.undoHint}
                onClick={() => onUndo(group.turnId)}
              >
                <Icon name="undo" size={13} /> {t.undo}
              </button>
            )}
          </div>
          {group.snapshot &&
            (group.snapshot.complete ? (
              <div className="change-snapshot">{t.commandsUndoable(group.snapshot.command)}</div>
            ) : (
              <div className="change-snapshot warning">{t.commandsNotUndoable}</div>
            ))}
          {group.changes.map((change, i) => (
            <ChangeRow key={i} change={change} />
          ))}
        </section>
      ))}
    </aside>
  );
}

function ChangeRow({ change }: { change: FileChange }) {
  const [open, setOpen] = useState(false);
  const created = change.before === null;
  return (
    <div className="change-row">
      <button className="change-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Icon name="file" size={13} />
        <span className="change-path">
          <Marked text={change.path} />
        </span>
        <span className={`change-badge${created ? " created" : ""}`}>{created ? t.newFileBadge : t.modifiedBadge}</span>
        <span className="fold-mark">{open ? "▾" : "▸"}</span>
      </button>
      {open && <DiffView before={change.before} after={change.after} />}
    </div>
  );
}
