// The Telegram loop's state: the next update offset and the chat the phone talks to.
import { enqueueWrite } from "./writeQueue";
import { readDataJson, writeDataJson, type DataStore } from "./dataJson";
import type { TelegramState } from "./records";

const TELEGRAM = "telegram.json";

/** The stored state, or {} when it is missing or unreadable. */
export async function loadTelegramState(store: DataStore): Promise<TelegramState> {
  try {
    const state = await readDataJson<unknown>(store, TELEGRAM);
    return typeof state === "object" && state !== null && !Array.isArray(state) ? (state as TelegramState) : {};
  } catch {
    return {};
  }
}

export function saveTelegramState(store: DataStore, state: TelegramState): Promise<void> {
  return enqueueWrite(() => writeDataJson(store, TELEGRAM, state));
}
