// What every part of the application controller shares: the facade, the state store, time,
// notifications, the running map and the list of things to stop when the controller goes.
import type { BackendFacade } from "../../backend/types";
import type { ChatRuns } from "../../chat/chatRuns";
import type { McpManager } from "../../mcp/mcpClient";
import type { SoundName } from "../layout/notify";
import type { Clock, Scheduler } from "../tasks/clock";
import type { Store } from "./store";
import type { AppData } from "./types";

export type Notify = (title: string, body: string, sound?: SoundName) => Promise<void>;

export interface ControllerContext {
  readonly backend: BackendFacade;
  readonly store: Store<AppData>;
  readonly get: () => AppData;
  readonly clock: Clock;
  readonly timers: Scheduler;
  readonly notify: Notify;
  readonly mcp: McpManager;
  readonly runs: ChatRuns;
  /** Run once each when the controller is disposed. */
  readonly stops: (() => void)[];
  readonly isDisposed: () => boolean;
}
