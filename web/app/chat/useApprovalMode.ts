// The chat's approval mode: the run service's mode for the chat when it has one, else the
// stored record's. Changing it redraws the page; while no turn runs it is stored too.
import { useCallback, useState } from "react";
import type { ChatRecord } from "../../storage/records";
import type { ApprovalModes } from "../../tools/approvals";
import type { ChatPatch } from "./useChatPatch";

export interface ApprovalMode {
  auto: boolean;
  set(auto: boolean): void;
  /** "Approva sempre" from a turn's approval: the chat answers on its own from now on. */
  approveAlways(chatId: string): void;
}

export function useApprovalMode(
  approvals: ApprovalModes,
  chat: ChatRecord,
  running: boolean,
  patchChat: ChatPatch,
): ApprovalMode {
  const [, setTick] = useState(0);
  const approveAlways = useCallback(
    (chatId: string) => {
      approvals.set(chatId, "auto");
      setTick((n) => n + 1);
    },
    [approvals],
  );
  const auto = approvals.has(chat.id) ? approvals.modeOf(chat.id) === "auto" : chat.approval === "auto";
  const set = (on: boolean) => {
    approvals.set(chat.id, on ? "auto" : "ask");
    setTick((n) => n + 1);
    if (!running) patchChat({ approval: on ? "auto" : undefined });
  };
  return { auto, set, approveAlways };
}
