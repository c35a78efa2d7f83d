// The marks of work under way, drawn by the first screen too (the control bar, the chat list):
// the turning spinner and the time a run has taken.
import { useEffect, useState } from "react";
import { messages } from "../../texts/index";
import { Icon } from "../layout/icons";
import { formatElapsed } from "./messageDisplay";

const t = messages.chat;

export function Spinner() {
  return <span className="chat-spinner" aria-hidden="true" />;
}

export function ElapsedTime({ since, until, title = t.elapsed }: { since: number; until?: number; title?: string }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (until !== undefined) return;
    const timer = setInterval(() => setNow(Date.now()), 1_000);
    return () => clearInterval(timer);
  }, [until]);
  return (
    <span className="elapsed" title={title}>
      <Icon name="clock" size={13} />
      {formatElapsed((until ?? now) - since)}
    </span>
  );
}
