// The message list and what only it draws (its rows, turn summaries, memory boxes) are not read
// at start-up: the first screen is a new, empty chat. Their code loads once the first screen has
// been drawn, so a chat opened soon after finds it there; a chat opened before waits for it.
import { useEffect } from "react";
import { afterPaint } from "../state/afterPaint";
import { laterView } from "../layout/laterView";
import type { MessageListProps } from "./MessageList";

const list = laterView<MessageListProps>(
  async () => (await import("./MessageList")).MessageList,
  ({ message }) => (
    <div className="error-banner" role="alert">
      {message}
    </div>
  ),
);

export const MessageList = list.View;

/** Loads the list's code after the first screen's frame, without holding that frame back. */
export function useMessageListWarmUp(): void {
  useEffect(() => {
    let gone = false;
    void afterPaint().then(() => {
      if (!gone) list.load().catch(() => undefined);
    });
    return () => {
      gone = true;
    };
  }, []);
}
