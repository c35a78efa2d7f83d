// Running turns as the screens see them (mirrored from the chat-run service), stopping one, and
// the queue of approval questions they ask.
import { isSessionAllowed, type ApprovalRequest } from "../../tools/approvals";
import { messages } from "../../texts/index";
import type { PendingConfirm } from "../ApprovalDialog";
import { describeRequest } from "./chatRecords";
import type { ControllerContext } from "./controllerContext";
import type { AppActions } from "./types";

export type RunActions = Pick<AppActions, "stop" | "confirm">;

export function createRunActions({ store, get, clock, notify, runs, stops }: ControllerContext): RunActions {
  // The running map is the chat-run service's; the state mirrors it for the screens.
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

  function confirm(request: ApprovalRequest, opts: Parameters<AppActions["confirm"]>[1] = {}): Promise<boolean> {
    if (isSessionAllowed(request)) return Promise.resolve(true);
    if (opts.signal?.aborted) return Promise.resolve(false);
    return new Promise<boolean>((resolve) => {
      const settle = (value: boolean) => {
        opts.signal?.removeEventListener("abort", onAbort);
        if (!get().confirmQueue.includes(entry)) return;
        const queue = get().confirmQueue.filter((e) => e !== entry);
        store.set({ confirmQueue: queue, pendingConfirm: queue[0] });
        resolve(value);
      };
      const onAbort = () => settle(false);
      const entry: PendingConfirm = { request, onAlways: opts.onAlways, onStop: opts.onStop, resolve: settle };
      const queue = [...get().confirmQueue, entry];
      store.set({ confirmQueue: queue, pendingConfirm: queue[0] });
      opts.signal?.addEventListener("abort", onAbort, { once: true });
      opts.handle?.(settle);
      void notify(messages.notify.approvalTitle, describeRequest(request), "attention");
    });
  }

  return { stop, confirm };
}
