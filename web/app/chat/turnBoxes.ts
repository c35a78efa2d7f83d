// What the boxes under a turn and the multi-agent card show: the pieces of the summary row,
// the folding of an agent's result, the header of a trace, the reviewer's badge, and the
// memory box's undo. No screen here; TurnSummaryBox, MemoryBox and MultiAgentCard render it.
import { messages } from "../../texts/index";
import type { AgentTask, ReviewerState } from "../../engine/multiAgent";
import { undoMemoryChanges } from "../../tools/memory";

import { errorMessage } from "../../backend/errors";
import { markdownToPlainText } from "../../chat/markdownText";
import { formatDuration, type TurnSummary } from "../../chat/turnSummary";
import type { UndoHost } from "../../chat/undoActions";
import { figure } from "./messageDisplay";

/** The pieces of the summary row, in order; tokens only with the details feature on. */
export function summaryPieces(summary: TurnSummary, details: boolean): string[] {
  const pieces: string[] = [];
  if (summary.files.length > 0) pieces.push(messages.chat.changes(summary.files.length));
  if (summary.commands.length > 0) pieces.push(messages.turn.commands(summary.commands.length));
  const tools = summary.tools.reduce((n, tool) => n + tool.count, 0);
  if (tools > 0) pieces.push(messages.turn.tools(tools));
  if (summary.memory > 0) pieces.push(messages.turn.memory(summary.memory));
  if (details && summary.usage) {
    pieces.push(
      messages.turn.tokens(figure(summary.usage.input + summary.usage.output), summary.usage.estimated === true),
    );
  }
  if (summary.duration !== undefined) pieces.push(formatDuration(summary.duration));
  return pieces;
}

/** The trailing notes of a tool row in the open summary box: errors, then "×<count>". */
export function toolNotes(tool: TurnSummary["tools"][number]): string[] {
  const notes: string[] = [];
  if (tool.errors > 0) notes.push(messages.turn.errors(tool.errors));
  if (tool.count > 1) notes.push(`×${tool.count}`);
  return notes;
}

const RESULT_FOLD_CHARS = 160;
const RESULT_FOLD_LINES = 2;

/** An agent's result gets "Mostra tutto" / "Mostra meno" when it is long or has many lines. */
export function resultFolds(result: string): boolean {
  return result.length > RESULT_FOLD_CHARS || result.split("\n").length > RESULT_FOLD_LINES;
}

/** The clamped form of a result: plain text, Markdown marks removed. */
export function resultPreview(result: string): string {
  return markdownToPlainText(result);
}

/**
 * The header of a task's trace, or null when the trace is hidden (not live and no steps):
 * the current activity, else "Sta lavorando…" while live, else the count of steps.
 */
export function traceHeader(task: Pick<AgentTask, "activity" | "trace">, live: boolean): string | null {
  const steps = task.trace?.steps.length ?? 0;
  if (!live && steps === 0) return null;
  if (task.activity) return task.activity;
  return live ? messages.multi.working : messages.multi.traceDone(steps);
}

/** The reviewer's badge: a reviewer still running in an interrupted run reads "Annullato". */
export function reviewerBadge(
  reviewer: ReviewerState,
  interrupted: boolean,
): { status: ReviewerState["status"]; text: string } {
  const status = interrupted && reviewer.status === "running" ? "cancelled" : reviewer.status;
  const texts = messages.multi.agentStatus;
  return { status, text: texts[status] };
}

/**
 * The memory box's "Annulla": puts the turn's memory files back (asking when they changed
 * since), then publishes and stores the chat. A failure goes to the page's error line.
 */
export async function undoMemoryAction(
  host: Pick<UndoHost, "backend" | "chat" | "updateChat" | "saveChat" | "askConfirm" | "showError">,
  turnId: string,
): Promise<void> {
  try {
    const next = await undoMemoryChanges(host.backend, host.chat(), turnId, (question) => host.askConfirm(question));
    if (!next) return;
    host.updateChat(next);
    await host.saveChat(next);
  } catch (err) {
    host.showError(errorMessage(err));
  }
}
