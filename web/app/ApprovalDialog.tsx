// The approval dialog: the oldest waiting request, shown over the whole layout until it is
// answered. Neither Escape nor a click beside it closes it.
import { diffLines } from "diff";
import { Fragment, useEffect, useRef, useState } from "react";
import { useModalSurface } from "./layout/modalSurface";
import { hasHiddenCharacters, visibleMarks } from "./visibleMarks";
import { multi, confirm as texts } from "../texts/agents";
import { memory as memoryTexts } from "../texts/memory";
import { firstWordAsWritten } from "../tools/firstWord";
import type { ApprovalRequest, PendingApproval } from "../tools/approvals";

export type DiffRow = { kind: "add" | "del" | "same" | "fold"; text: string };

/** Line diff rows; unchanged runs of more than 8 lines keep their first and last 3. */
export function diffRows(before: string, after: string): DiffRow[] {
  const rows: DiffRow[] = [];
  for (const part of diffLines(before, after)) {
    const lines = part.value.replace(/\n$/, "").split("\n");
    if (part.added || part.removed) {
      for (const text of lines) rows.push({ kind: part.added ? "add" : "del", text });
    } else if (lines.length > 8) {
      rows.push(...lines.slice(0, 3).map((text) => ({ kind: "same" as const, text })));
      rows.push({ kind: "fold", text: `… ${lines.length - 6} righe invariate …` });
      rows.push(...lines.slice(-3).map((text) => ({ kind: "same" as const, text })));
    } else {
      for (const text of lines) rows.push({ kind: "same", text });
    }
  }
  return rows;
}

const ROW_STYLE: Record<DiffRow["kind"], React.CSSProperties> = {
  add: { background: "rgba(46,160,67,0.18)" },
  del: { background: "rgba(248,81,73,0.18)" },
  same: {},
  fold: { opacity: 0.6, fontStyle: "italic" },
};
const ROW_MARK: Record<DiffRow["kind"], string> = { add: "+ ", del: "- ", same: "  ", fold: "" };

/** `text` as it will be used: every hidden character (and in a command every long gap) a mark. */
function Shown({ text, blanks = false }: { text: string; blanks?: boolean }) {
  return (
    <>
      {visibleMarks(text, { blanks }).pieces.map((piece, i) =>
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

function DiffView({ rows }: { rows: DiffRow[] }) {
  return (
    <pre className="diff-view">
      {rows.map((row, i) => (
        <div key={i} style={ROW_STYLE[row.kind]}>
          {ROW_MARK[row.kind]}
          <Shown text={row.text} />
        </div>
      ))}
    </pre>
  );
}

/** What the dialog shows of a request, as text, for the warning about hidden characters. */
function shownText(request: ApprovalRequest, rows: DiffRow[]): string {
  switch (request.kind) {
    case "write":
      return [request.path, ...rows.map((r) => r.text)].join("\n");
    case "mcp":
      return [request.server, request.tool, JSON.stringify(request.args, null, 2)].join("\n");
    case "memory":
      return `${request.previous ?? ""}\n${request.text}`;
    case "command":
      return request.command;
  }
}

function title(request: ApprovalRequest): string {
  switch (request.kind) {
    case "write":
      return texts.writeTitle;
    case "mcp":
      return texts.mcpTitle;
    case "memory":
      return memoryTexts.confirmTitle;
    case "command":
      return texts.commandTitle;
  }
}

function memoryQuestion(request: Extract<ApprovalRequest, { kind: "memory" }>): string {
  const scope = request.scope === "global" ? memoryTexts.scopeGlobal : memoryTexts.scopeProject;
  if (request.action === "add") return memoryTexts.confirmAdd(scope);
  return request.action === "update" ? memoryTexts.confirmUpdate(scope) : memoryTexts.confirmRemove(scope);
}

export function ApprovalDialog({ pending }: { pending: PendingApproval | undefined }) {
  const [allow, setAllow] = useState(false);
  const rejectRef = useRef<HTMLButtonElement>(null);
  const primaryRef = useRef<HTMLButtonElement>(null);
  const dialogRef = useRef<HTMLDivElement>(null);
  const backdropRef = useRef<HTMLDivElement>(null);
  const request = pending?.request;
  // Judged once when the request was queued; a command without a verdict counts as destructive.
  const destructive = request?.kind === "command" && (pending?.verdict?.destructive ?? true);

  useEffect(() => setAllow(false), [pending]);

  // Neither Escape nor a click beside it answers: no onEscape.
  useModalSurface(dialogRef, pending !== undefined && request !== undefined, {
    initialFocus: destructive ? rejectRef : primaryRef,
    focusKey: pending,
    layer: backdropRef,
  });

  if (!pending || !request) return null;

  const answer = (value: boolean) => {
    setAllow(false);
    pending.resolve(value, allow);
  };
  const showAlways = pending.onAlways !== undefined && request.kind !== "memory" && !destructive;
  const rows = request.kind === "write" ? diffRows(request.before ?? "", request.after) : [];
  const hidden = hasHiddenCharacters(shownText(request, rows));
  const gaps = request.kind === "command" && visibleMarks(request.command, { blanks: true }).blanks;
  const checkbox = (label: string) => (
    <label className="approval-allow">
      <input type="checkbox" checked={allow} onChange={(e) => setAllow(e.target.checked)} /> {label}
    </label>
  );

  return (
    <div
      ref={backdropRef}
      className="approval-backdrop"
      style={{
        position: "fixed",
        inset: 0,
        display: "grid",
        placeItems: "center",
        backdropFilter: "blur(4px)",
        background: "rgba(0,0,0,0.45)",
      }}
    >
      <div
        ref={dialogRef}
        role="dialog"
        aria-modal="true"
        className="approval-dialog"
        style={{ width: "min(820px, 95vw)", height: "min(640px, 92vh)", display: "flex", flexDirection: "column" }}
      >
        {request.agent !== undefined && <span className="pill agent-pill">🤖 {texts.agent(request.agent)}</span>}
        <h2>{title(request)}</h2>
        <div className="approval-body" style={{ flex: 1, overflow: "auto" }}>
          {hidden && (
            <p className="warning approval-line" role="alert">
              {texts.hiddenCharacters}
            </p>
          )}
          {gaps && (
            <p className="warning approval-line" role="alert">
              {texts.longGaps}
            </p>
          )}
          {request.kind === "write" && (
            <>
              <div>
                <code className="approval-path">
                  <Shown text={request.path} blanks />
                </code>
                {request.before === null && <span className="badge">{texts.newFile}</span>}
              </div>
              <DiffView rows={rows} />
            </>
          )}
          {request.kind === "mcp" && (
            <>
              <div>
                {texts.server}:{" "}
                <b>
                  <Shown text={request.server} />
                </b>{" "}
                · {texts.tool}:{" "}
                <b>
                  <Shown text={request.tool} />
                </b>
              </div>
              <pre className="approval-wrap">
                <code>
                  <Shown text={JSON.stringify(request.args, null, 2)} />
                </code>
              </pre>
              {checkbox(texts.alwaysAllow)}
            </>
          )}
          {request.kind === "memory" && (
            <>
              <p>{memoryQuestion(request)}</p>
              {request.previous !== undefined && (
                <p className="approval-wrap" style={{ textDecoration: "line-through", opacity: 0.6 }}>
                  <Shown text={request.previous} />
                </p>
              )}
              <div className="memory-new approval-wrap">
                <Shown text={request.text} />
              </div>
            </>
          )}
          {request.kind === "command" && (
            <>
              <pre className="terminal approval-command">
                {"$ "}
                <Shown text={request.command} blanks />
              </pre>
              <p className="muted approval-line">
                {texts.commandCwd("")}
                <Shown text={request.cwd} blanks />
              </p>
              {destructive && (
                <p className="warning" style={{ fontWeight: 700 }}>
                  {texts.destructive}
                </p>
              )}
              <p className="warning approval-line">{texts.commandWarning}</p>
              {pending.allowKey !== undefined &&
                checkbox(texts.alwaysAllowCommand(firstWordAsWritten(request.command)))}
            </>
          )}
        </div>
        <div className="approval-buttons" style={{ display: "flex", gap: 8 }}>
          {showAlways && (
            <button
              className="warning-outline"
              title={texts.approveAlwaysHint}
              onClick={() => {
                pending.onAlways?.();
                answer(true);
              }}
            >
              {texts.approveAlways}
            </button>
          )}
          <span style={{ flex: 1 }} />
          {pending.onStop !== undefined && (
            <button className="danger-outline" title={texts.stopAllHint} onClick={() => pending.onStop?.()}>
              {multi.cancelAll}
            </button>
          )}
          <button ref={rejectRef} onClick={() => answer(false)}>
            {texts.reject}
          </button>
          <button ref={primaryRef} className="primary" onClick={() => answer(true)}>
            {request.kind === "command" ? texts.run : texts.approve}
          </button>
        </div>
      </div>
    </div>
  );
}
