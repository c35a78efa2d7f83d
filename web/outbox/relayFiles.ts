// The console relay: a hand-off through files in "telegram-cli" of the data folder between
// a console telegram job and the bot of a running program. The bot's heartbeat says it is
// alive; the job's waiting request says which message carries its buttons; the bot writes
// the answer. Each file is compact JSON written whole, directly (not through the write
// queue); a missing, unreadable or unparsable file reads as none.
import { TEXT_READ_BOUND } from "../backend/readBounds";
import type { BackendFacade } from "../backend/types";
import { messages } from "../texts/index";
import type { CliAnswerValue } from "./cliText";

/** The facade methods the relay uses (always on the data folder). */
export type RelayStore = Pick<BackendFacade, "read" | "write" | "remove">;

export const RELAY_FOLDER = "telegram-cli";
const MIB = 1024 * 1024;
export const HEARTBEAT_INTERVAL_MS = 5_000;
/** The bot counts as alive while its heartbeat is nearer than this to now, either way. */
export const HEARTBEAT_FRESH_MS = 15_000;

export interface BotHeartbeat {
  at: number;
}

export interface CliApproval {
  id: string;
  text: string;
  chatId: number;
  messageId: number;
}

export interface CliAnswer {
  answer: CliAnswerValue;
}

const heartbeatPath = `${RELAY_FOLDER}/bot.json`;
const waitPath = (id: string) => `${RELAY_FOLDER}/${id}.wait.json`;
const answerPath = (id: string) => `${RELAY_FOLDER}/${id}.res.json`;

async function readJson(store: RelayStore, path: string): Promise<unknown> {
  let text: string | null;
  try {
    text = await store.read(null, path);
  } catch {
    return undefined;
  }
  if (text === null) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

/**
 * Writes one of the relay's files: read back through the text read, a file past its bound could
 * never reach the other side, so it is refused.
 */
function writeRelayFile(store: RelayStore, path: string, record: object): Promise<void> {
  const text = JSON.stringify(record);
  const size = new TextEncoder().encode(text).length;
  if (size > TEXT_READ_BOUND)
    return Promise.reject(new Error(messages.records.tooLarge(path, Math.ceil(size / MIB), TEXT_READ_BOUND / MIB)));
  return store.write(null, path, text);
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function writeHeartbeat(store: RelayStore, at: number = Date.now()): Promise<void> {
  const beat: BotHeartbeat = { at };
  return writeRelayFile(store, heartbeatPath, beat);
}

export async function isBotAlive(store: RelayStore, at: number = Date.now()): Promise<boolean> {
  const beat = await readJson(store, heartbeatPath);
  return isRecord(beat) && typeof beat.at === "number" && Math.abs(at - beat.at) < HEARTBEAT_FRESH_MS;
}

export function writeCliApproval(store: RelayStore, request: CliApproval): Promise<void> {
  const record: CliApproval = {
    id: request.id,
    text: request.text,
    chatId: request.chatId,
    messageId: request.messageId,
  };
  return writeRelayFile(store, waitPath(request.id), record);
}

export async function readCliApproval(store: RelayStore, id: string): Promise<CliApproval | undefined> {
  const record = await readJson(store, waitPath(id));
  if (!isRecord(record)) return undefined;
  const { text, chatId, messageId } = record;
  if (typeof text !== "string" || typeof chatId !== "number" || typeof messageId !== "number") return undefined;
  return { id: typeof record.id === "string" ? record.id : id, text, chatId, messageId };
}

/** Records the answer, then removes the waiting request so a second press finds nothing. */
export async function writeCliAnswer(store: RelayStore, id: string, answer: CliAnswerValue): Promise<void> {
  const record: CliAnswer = { answer };
  await writeRelayFile(store, answerPath(id), record);
  await store.remove(null, waitPath(id)).catch(() => undefined);
}

export async function readCliAnswer(store: RelayStore, id: string): Promise<CliAnswerValue | undefined> {
  const record = await readJson(store, answerPath(id));
  if (!isRecord(record)) return undefined;
  return record.answer === "y" || record.answer === "n" ? record.answer : undefined;
}

export async function removeCliRequest(store: RelayStore, id: string): Promise<void> {
  await Promise.all([
    store.remove(null, waitPath(id)).catch(() => undefined),
    store.remove(null, answerPath(id)).catch(() => undefined),
  ]);
}
