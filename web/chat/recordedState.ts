// What of a turn's record must reach the chat file as it happens, so that a crash loses none
// of it: each file change, snapshot and memory change, each finished tool result, and a
// multi-agent run's status and areas. Streamed text waits for the next of those saves or the
// turn's end.
import type { MultiAgentRun } from "../engine/multiAgent";
import type { ChatRecord } from "../storage/records";

/** A key that changes exactly when something the file must hold at once has changed. */
export function recordedState(chat: ChatRecord): string {
  const parts: (string | number)[] = [
    chat.changes?.length ?? 0,
    chat.snapshots?.length ?? 0,
    chat.memoryChanges?.length ?? 0,
  ];
  // Only the turn in progress can change: its messages follow the last user message.
  let toolsDone = 0;
  for (let i = chat.messages.length - 1; i >= 0; i--) {
    const message = chat.messages[i];
    if (message.role === "user") break;
    if (message.role === "tool" && !message.running) toolsDone++;
    else if (message.role === "assistant" && message.multi) parts.push(multiState(message.multi as MultiAgentRun));
  }
  parts.push(toolsDone);
  return parts.join("|");
}

function multiState(run: MultiAgentRun): string {
  const tasks = (run.tasks ?? []).map((task) => `${task.id}:${task.status}:${(task.area ?? []).join(",")}`);
  return `${run.status}/${run.reviewer?.status ?? ""}/${tasks.join(";")}`;
}
