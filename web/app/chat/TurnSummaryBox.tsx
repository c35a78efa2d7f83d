// The row under the last answer of a turn: what the turn did, with its undo; opened, the
// files, commands and tools one by one.
import { useState } from "react";
import { messages } from "../../texts/index";
import { Icon } from "../layout/icons";
import { Marked } from "../Marked";
import type { TurnSummary } from "../../chat/turnSummary";
import { summaryPieces, toolNotes } from "./turnBoxes";

const t = messages.turn;

export function TurnSummaryBox({
  summary,
  details,
  undoable,
  busy,
  onUndo,
  onOpenChanges,
}: {
  summary: TurnSummary;
  details: boolean;
  undoable: boolean;
  busy: boolean;
  onUndo: () => void;
  onOpenChanges: () => void;
}) {
  const [open, setOpen] = useState(false);
  const pieces = summaryPieces(summary, details);
  return (
    <div className={`turn-summary${open ? " open" : ""}`}>
      <div className="turn-summary-row">
        <button
          className="turn-summary-toggle"
          title={open ? t.hide : t.show}
          aria-expanded={open}
          onClick={() => setOpen(!open)}
        >
          <Icon name="chevron" size={13} className="turn-chevron" />
          {pieces.map((piece, i) => (
            <span key={i} className="turn-piece">
              {i > 0 && <span className="turn-sep">·</span>}
              {piece}
            </span>
          ))}
        </button>
        {undoable && (
          <button className="turn-undo" disabled={busy} title={t.undoHint} onClick={onUndo}>
            <Icon name="undo" size={13} /> {messages.chat.undo}
          </button>
        )}
      </div>
      {open && (
        <div className="turn-summary-body">
          {summary.files.length > 0 && (
            <section>
              <h4>{t.filesTitle}</h4>
              {summary.files.map((file) => (
                <button key={file.path} className="turn-file" title={t.openChanges} onClick={onOpenChanges}>
                  <Icon name="file" size={13} />
                  <span className="turn-path">
                    <Marked text={file.path} />
                  </span>
                  <span className={`change-badge${file.created ? " created" : ""}`}>
                    {file.created ? messages.chat.newFileBadge : messages.chat.modifiedBadge}
                  </span>
                </button>
              ))}
            </section>
          )}
          {summary.commands.length > 0 && (
            <section>
              <h4>{t.commandsTitle}</h4>
              {summary.commands.map((command, i) => (
                <div key={i} className={`turn-command${command.error ? " failed" : ""}`}>
                  <code>
                    $ <Marked text={command.command} />
                  </code>
                  {command.error && <span className="turn-failed">{t.failed}</span>}
                </div>
              ))}
            </section>
          )}
          {summary.tools.length > 0 && (
            <section>
              <h4>{t.toolsTitle}</h4>
              {summary.tools.map((tool) => (
                <div key={tool.name} className="turn-tool">
                  <code>
                    <Marked text={tool.name} />
                  </code>
                  {toolNotes(tool).map((note) => (
                    <span key={note} className={note.startsWith("×") ? "turn-count" : "turn-failed"}>
                      {note}
                    </span>
                  ))}
                </div>
              ))}
            </section>
          )}
        </div>
      )}
    </div>
  );
}
