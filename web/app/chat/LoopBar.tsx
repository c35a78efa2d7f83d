// The bar over the field while the chat has a loop that is running or paused.
import { messages } from "../../texts/index";
import type { ChatRecord } from "../../storage/records";
import { Icon } from "../layout/icons";

export function LoopBar({
  chat,
  busy,
  modelResolves,
  onResume,
}: {
  chat: ChatRecord;
  busy: boolean;
  modelResolves: boolean;
  onResume: () => void;
}) {
  const loop = chat.loop;
  if (!loop || loop.status === "done") return null;
  const running = loop.status === "running";
  const detail = loop.reason ? loop.error || messages.loop.reason[loop.reason] : loop.goal;
  return (
    <div className="loop-bar">
      <Icon name="refresh" size={14} className={running ? "spin" : undefined} />
      <strong>{running ? messages.loop.running(loop.turns, loop.limit) : messages.loop.stopped(loop.turns)}</strong>
      <span> · {detail}</span>
      {loop.status === "paused" && (
        <button disabled={busy || !modelResolves} onClick={onResume}>
          {messages.loop.resume}
        </button>
      )}
    </div>
  );
}
