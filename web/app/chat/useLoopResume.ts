// A loop left running (by start-up, or before the page was shown again) goes on once per chat
// as soon as its chat is shown idle with a usable model.
import { useEffect } from "react";
import type { ChatRecord } from "../../storage/records";
import type { AppController } from "../state/controller";
import type { SendRequest } from "./pageRun";

export function useLoopResume(
  chat: ChatRecord,
  idleWithModel: boolean,
  resumedLoops: Set<string>,
  controller: AppController,
  send: (request: SendRequest) => Promise<void>,
): void {
  useEffect(() => {
    if (chat.loop?.status !== "running" || !idleWithModel || resumedLoops.has(chat.id)) return;
    resumedLoops.add(chat.id);
    controller.takeLoopResume(chat.id);
    void send({ chat, text: "", resume: true });
  }, [chat, idleWithModel, resumedLoops, controller, send]);
}
