// The console "telegram" job: send a text to the paired Telegram chat and, when asked, wait
// for an Approve/Reject press. While the program's bot is alive it owns getUpdates, so the
// job only watches the relay's answer file; without a live bot the job polls Telegram
// itself, never moving the stored offset, so the bot later still sees every update.
import { TelegramError, type TelegramApi } from "../telegram/telegramApi";
import type { TelegramUpdate } from "../telegram/telegramTypes";
import { JobExitCode } from "./exitCodes";
import type { JobOutput } from "./jobOutput";
import {
  cliButtons,
  cliOutcome,
  newRequestId,
  parseCliCallback,
  splitCliText,
  type CliAnswerValue,
} from "../outbox/cliText";
import {
  isBotAlive,
  readCliAnswer,
  removeCliRequest,
  writeCliApproval,
  type CliApproval,
  type RelayStore,
} from "../outbox/relayFiles";
import { featureFlags } from "../storage/config";
import { messages } from "../texts/index";
import type { TelegramState } from "../storage/records";
import { validateConfig } from "../storage/validateConfig";

import { errorMessage } from "../backend/errors";

const ALIVE_POLL_MS = 500;
const LONG_POLL_MAX_S = 10;
const PAUSE_AFTER_BATCH_MS = 1_000;
const PAUSE_AFTER_CONFLICT_MS = 1_000;

export interface TelegramTask {
  prompt: string;
  ask: boolean;
  /** Seconds to wait for the answer. */
  timeout: number;
}

export interface TelegramJobDeps {
  /** The text of config.json, or null when there is none. */
  readConfig(): Promise<string | null>;
  /** telegram.json, read again on every poll for its offset. */
  readState(): Promise<TelegramState>;
  client(token: string): TelegramApi;
  /** The data folder, where the relay files live. */
  relay: RelayStore;
  now(): number;
  sleep(ms: number): Promise<void>;
}

const line = (text: string) => `${text}\n`;

/** Waits for the answer to one request until the deadline; undefined when none came. */
async function waitForAnswer(
  request: CliApproval,
  api: TelegramApi,
  deadline: number,
  deps: TelegramJobDeps,
): Promise<CliAnswerValue | undefined> {
  while (deps.now() < deadline) {
    const filed = await readCliAnswer(deps.relay, request.id);
    if (filed) return filed;
    if (await isBotAlive(deps.relay, deps.now())) {
      await deps.sleep(ALIVE_POLL_MS);
      continue;
    }
    const { offset } = await deps.readState();
    const left = Math.min(LONG_POLL_MAX_S, Math.max(1, Math.ceil((deadline - deps.now()) / 1000)));
    let batch: TelegramUpdate[];
    try {
      batch = await api.getUpdates(offset, left);
    } catch (err) {
      if (err instanceof TelegramError && err.code === 409) {
        await deps.sleep(PAUSE_AFTER_CONFLICT_MS);
        continue;
      }
      throw err;
    }
    for (const update of batch) {
      const press = update.callback_query;
      const data = parseCliCallback(press?.data);
      if (!press || !data || data.id !== request.id || press.message?.chat.id !== request.chatId) continue;
      await api.answerCallback(press.id).catch(() => undefined);
      await api
        .editMessage(request.chatId, request.messageId, cliOutcome(request.text, data.answer))
        .catch(() => undefined);
      return data.answer;
    }
    if (batch.length > 0) await deps.sleep(PAUSE_AFTER_BATCH_MS);
  }
  return undefined;
}

export async function runTelegram(task: TelegramTask, output: JobOutput, deps: TelegramJobDeps): Promise<number> {
  const text = await deps.readConfig();
  let value: unknown = {};
  if (text !== null) {
    try {
      value = JSON.parse(text);
    } catch (err) {
      output.err(line(messages.cli.badConfig(errorMessage(err))));
      return JobExitCode.error;
    }
  }
  const config = validateConfig(value).config;
  if (!featureFlags(config).telegram) {
    output.err(line(messages.cli.telegramDisabled));
    return JobExitCode.error;
  }
  const token = config.telegram?.token.trim() ?? "";
  if (token === "") {
    output.err(line(messages.cli.telegramOff));
    return JobExitCode.error;
  }
  const chatId = config.telegram?.chatId;
  if (chatId === undefined) {
    output.err(line(messages.cli.telegramUnpaired));
    return JobExitCode.error;
  }

  const api = deps.client(token);
  const pieces = splitCliText(task.prompt.trimEnd());
  let requestId: string | undefined;
  try {
    if (!task.ask) {
      for (const piece of pieces) await api.sendMessage(chatId, piece);
      return JobExitCode.ok;
    }
    requestId = newRequestId();
    const last = pieces[pieces.length - 1];
    for (const piece of pieces.slice(0, -1)) await api.sendMessage(chatId, piece);
    const sent = await api.sendMessage(chatId, last, { buttons: cliButtons(requestId) });
    const request: CliApproval = { id: requestId, text: last, chatId, messageId: sent.message_id };
    await writeCliApproval(deps.relay, request);
    const answer = await waitForAnswer(request, api, deps.now() + task.timeout * 1000, deps);
    if (answer === "y") {
      output.out(line(messages.cli.telegramApproved));
      return JobExitCode.ok;
    }
    if (answer === "n") {
      output.out(line(messages.cli.telegramRejected));
      return JobExitCode.rejected;
    }
    await api.editMessage(chatId, request.messageId, cliOutcome(last, undefined)).catch(() => undefined);
    output.err(line(messages.cli.telegramTimeout(task.timeout)));
    return JobExitCode.timeout;
  } catch (err) {
    output.err(line(messages.cli.telegramError(errorMessage(err))));
    return JobExitCode.error;
  } finally {
    if (requestId !== undefined) await removeCliRequest(deps.relay, requestId);
  }
}
