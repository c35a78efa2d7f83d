// Running turns as the screens see them (mirrored from the running map), stopping one, and
// the queue of approval questions they ask.
import type { ApprovalRequest, PendingApproval } from "../../tools/approvals";
import { messages } from "../../texts/index";
import { describeRequest } from "./chatRecords";
import type { ControllerContext } from "./controllerContext";
import type { AppActions } from "./types";

export type RunActions = Pick<AppActions, "stop" | "confirm">;

export function createRunActions({ store, get, clock, notify, runs, stops }: ControllerContext): RunActions {
  // The running map is web/chat's; the state mirrors it for the screens.
  stops.push(
    runs.subscribe(() => {
      const running = runs.running();
      const since: Record<string, number> = {};
      for (const id of running) since[id] = get().runningSince[id] ?? clock.now();
      store.set({ running, runningSince: since });
    }),
  );

  function stop(chatId: string): void {
    runs.stop(chatId);
  }

  // The queue is the approvals service's; the state mirrors it for the dialog, and each request
  // that starts waiting is announced once.
  const approvals = runs.approvals;
  let announced = new Set<PendingApproval>();
  stops.push(
    approvals.subscribe(() => {
      const queue = approvals.queue();
      for (const entry of queue) {
        if (!announced.has(entry))
          void notify(messages.notify.approvalTitle, describeRequest(entry.request), "attention");
      }
      announced = new Set(queue);
      store.set({ confirmQueue: queue, pendingConfirm: queue[0] });
    }),
  );

  function confirm(request: ApprovalRequest, opts: Parameters<AppActions["confirm"]>[1] = {}): Promise<boolean> {
    return approvals.confirm(request, opts);
  }

  return { stop, confirm };
}
