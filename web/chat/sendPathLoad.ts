// The send path's code is not read at start-up: the first screen and an idle window do not run
// it. It loads when first needed (a keystroke in the composer asks for it ahead of the send, a
// scheduled task or a loop when it runs). A load that fails is an error in Italian, never a
// send that silently does nothing.
import { errorMessage } from "../backend/errors";
import { messages } from "../texts/index";

export type SendPath = typeof import("./sendPathEntry");

export async function loadSendPath(): Promise<SendPath> {
  try {
    return await import("./sendPathEntry");
  } catch (err) {
    throw new Error(messages.app.codeLoadFailed(errorMessage(err)), { cause: err });
  }
}
