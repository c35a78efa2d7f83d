// Code read when first needed instead of at start-up. A load that fails is an error in Italian,
// never work that silently does nothing; the engine keeps a failed module failed, so the way
// out is a restart.
import { errorMessage } from "../backend/errors";
import { messages } from "../texts/index";

export async function loadCode<T>(load: () => Promise<T>): Promise<T> {
  try {
    return await load();
  } catch (err) {
    throw new Error(messages.app.codeLoadFailed(errorMessage(err)), { cause: err });
  }
}
