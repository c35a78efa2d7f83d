// The send path's code is not read at start-up: the first screen and an idle window do not run
// it. It loads when first needed (a keystroke in the composer asks for it ahead of the send, a
// scheduled task or a loop when it runs).
import { loadCode } from "../storage/codeLoad";

export type SendPath = typeof import("./sendPathEntry");

export function loadSendPath(): Promise<SendPath> {
  return loadCode(() => import("./sendPathEntry"));
}
