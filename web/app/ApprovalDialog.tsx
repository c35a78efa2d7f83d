// The approval dialog: the oldest waiting request, shown over the whole layout until it is
// answered. Neither Escape nor a click beside it closes it.
import { diffLines } from "diff";
import { useEffect, useMemo, useRef, useState } from "react";
import { jsonMarks } from "./jsonMarks";
import { useModalSurface } from "./layout/modalSurface";
import { MarkedPieces } from "./Marked";
import { visibleMarks, type MarkedText } from "./visibleMarks";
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

function DiffView({ rows }: { rows: { kind: DiffRow["kind"]; marked: MarkedText }[] }) {
  return (
    <pre className="diff-view">
      {rows.map((row, i) => (
        <div key={i} style={ROW_STYLE[row.kind]}>
          {ROW_MARK[row.kind]}
          <MarkedPieces marked={row.marked} />
        </div>
      ))}
    </pre>
  );
}

/**
 * Every field of a request as the dialog shows it. What the person approves by name (a
 * command, its folder, a path, a server, a tool and its arguments) also has its long gaps and
 * line breaks counted; a file's or a memory's text only its hidden characters.
 */
function markRequest(request: ApprovalRequest) {
  const name = (text: string) => visibleMarks(text, { blanks: true });
  const body = (text: string) => visibleMarks(text);
  const rows =
    request.kind === "write"
      ? diffRows(request.before ?? "", request.after).map((row) => ({ kind: row.kind, marked: body(row.text) }))
      : [];
  const fields = {
    path: request.kind === "write" ? name(request.path) : undefined,
    server: request.kind === "mcp" ? name(request.server) : undefined,
    tool: request.kind === "mcp" ? name(request.tool) : undefined,
    args: request.kind === "mcp" ? jsonMarks(request.args) : undefined,
    command: request.kind === "command" ? name(request.command) : undefined,
    cwd: request.kind === "command" ? name(request.cwd) : undefined,
    previous: request.kind === "memory" && request.previous !== undefined ? body(request.previous) : undefined,
    text: request.kind === "memory" ? body(request.text) : undefined,
  };
  const all = [...Object.values(fields), ...rows.map((r) => r.marked)].filter((m) => m !== undefined);
  return { ...fields, rows, hidden: all.some((m) => m.hidden), gaps: all.some((m) => m.blanks) };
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
  const marks = useMemo(() => (request ? markRequest(request) : undefined), [request]);

  // Neither Escape nor a click beside it answers: no onEscape.
  useModalSurface(dialogRef, pending !== undefined && request !== undefined, {
    initialFocus: destructive ? rejectRef : primaryRef,
    focusKey: pending,
    layer: backdropRef,
  });

  if (!pending || !request || !marks) return null;

  const answer = (value: boolean) => {
    setAllow(false);
    pending.resolve(value, allow);
  };
  const showAlways = pending.onAlways !== undefined && request.kind !== "memory" && !destructive;
  const { hidden, gaps } = marks;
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
                  <MarkedPieces marked={marks.path!} />
                </code>
                {request.before === null && <span className="badge">{texts.newFile}</span>}
              </div>
              <DiffView rows={marks.rows} />
            </>
          )}
          {request.kind === "mcp" && (
            <>
              <div>
                {texts.server}:{" "}
                <b className="approval-name">
                  <MarkedPieces marked={marks.server!} />
                </b>{" "}
                · {texts.tool}:{" "}
                <b className="approval-name">
                  <MarkedPieces marked={marks.tool!} />
                </b>
              </div>
              <pre className="approval-wrap approval-args">
                <code>
                  <MarkedPieces marked={marks.args!} />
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
                  <MarkedPieces marked={marks.previous!} />
                </p>
              )}
              <div className="memory-new approval-wrap">
                <MarkedPieces marked={marks.text!} />
              </div>
            </>
          )}
          {request.kind === "command" && (
            <>
              <pre className="terminal approval-command">
                {"$ "}
                <MarkedPieces marked={marks.command!} />
              </pre>
              <p className="muted approval-line">
                {texts.commandCwd("")}
                <MarkedPieces marked={marks.cwd!} />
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
