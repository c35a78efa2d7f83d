// A fake Telegram Bot API on 127.0.0.1 for tests across the project. It keeps one bot with
// one token, the messages the bot sent, and a queue of updates that tests push (a user's
// text, a button press). getUpdates confirms updates below its offset and long-polls like
// Telegram: a newer poll ends a waiting one with 409. Every request is recorded.
import { createServer, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

export interface BotRequest {
  method: string;
  token: string;
  body: Record<string, unknown>;
}

export interface SentMessage {
  message_id: number;
  chat: { id: number; type: "private" };
  date: number;
  text: string;
  reply_markup?: unknown;
  parse_mode?: string;
}

export interface FakeFailure {
  status: number;
  description?: string;
  /** Answer with this raw body instead of Telegram's error record. */
  raw?: string;
  /** Seconds Telegram asks the bot to wait (sent as parameters.retry_after, as with 429). */
  retryAfter?: number;
  /** Answer nothing at all, until the bot goes away. */
  silent?: boolean;
}

export interface FakeTelegram {
  /** The base address to hand the client: "http://127.0.0.1:<port>". */
  readonly baseUrl: string;
  readonly token: string;
  readonly bot: { id: number; is_bot: true; first_name: string; username: string };
  readonly requests: BotRequest[];
  /** Messages sent (and edited in place) by the bot, by message id order. */
  readonly sent: SentMessage[];
  /** The answerCallbackQuery calls: callback id and text. */
  readonly callbackAnswers: { id: string; text?: string }[];
  /** Queues a text from a user in a chat; gives the update id. */
  userText(chatId: number, text: string, from?: { id: number; username?: string; first_name?: string }): number;
  /** Queues a press of a button with this data on a message the bot sent; gives the callback id. */
  press(messageId: number, data: string, chatId?: number): string;
  /** Makes the next calls of a method fail, in order. */
  fail(method: string, ...failures: FakeFailure[]): void;
  /** Forgets requests, messages, updates, answers and scripted failures (between tests). */
  reset(): void;
  /** Resolves with the request once the method has been called `count` times in all. */
  waitFor(method: string, count?: number): Promise<BotRequest>;
  close(): Promise<void>;
}

interface Waiter {
  offset: number;
  allowed?: string[];
  res: ServerResponse;
  timer: ReturnType<typeof setTimeout>;
}

const TEXT_LIMIT = 4096;

export async function startFakeTelegram(token = "123456:TEST-token-abcdefgh"): Promise<FakeTelegram> {
  const requests: BotRequest[] = [];
  const sent: SentMessage[] = [];
  const callbackAnswers: { id: string; text?: string }[] = [];
  const updates: Record<string, unknown>[] = [];
  const failures = new Map<string, FakeFailure[]>();
  const openCallbacks = new Set<string>();
  const callWaiters: { method: string; count: number; resolve: (r: BotRequest) => void }[] = [];
  let nextUpdate = 1;
  let nextMessage = 100;
  let nextCallback = 1;
  let poll: Waiter | undefined;

  const bot = { id: 123456, is_bot: true as const, first_name: "Pelmora Test", username: "pelmora_test_bot" };

  function answer(res: ServerResponse, status: number, body: unknown): void {
    if (res.writableEnded) return;
    res.statusCode = status;
    res.setHeader("content-type", "application/json");
    res.end(typeof body === "string" ? body : JSON.stringify(body));
  }
  const ok = (res: ServerResponse, result: unknown) => answer(res, 200, { ok: true, result });
  const refuse = (res: ServerResponse, status: number, description: string) =>
    answer(res, status, { ok: false, error_code: status, description });

  function pending(offset: number, allowed?: string[]): Record<string, unknown>[] {
    return updates.filter((u) => (u.update_id as number) >= offset && (!allowed || allowed.some((kind) => kind in u)));
  }

  function wake(): void {
    if (!poll) return;
    const found = pending(poll.offset, poll.allowed);
    if (found.length === 0) return;
    const waiting = poll;
    poll = undefined;
    clearTimeout(waiting.timer);
    ok(waiting.res, found);
  }

  function getUpdates(res: ServerResponse, body: Record<string, unknown>): void {
    const offset = typeof body.offset === "number" ? body.offset : 0;
    // Telegram forgets every update below the offset it was asked for.
    if (offset > 0) {
      for (let i = updates.length - 1; i >= 0; i--) if ((updates[i].update_id as number) < offset) updates.splice(i, 1);
    }
    const allowed = Array.isArray(body.allowed_updates) ? (body.allowed_updates as string[]) : undefined;
    if (poll) {
      const older = poll;
      poll = undefined;
      clearTimeout(older.timer);
      refuse(
        older.res,
        409,
        "Conflict: terminated by other getUpdates request; make sure that only one bot instance is running",
      );
    }
    const found = pending(offset, allowed);
    const timeout = typeof body.timeout === "number" ? body.timeout : 0;
    if (found.length > 0 || timeout <= 0) {
      ok(res, found);
      return;
    }
    const waiter: Waiter = {
      offset,
      allowed,
      res,
      timer: setTimeout(() => {
        if (poll === waiter) poll = undefined;
        ok(res, []);
      }, timeout * 1000),
    };
    poll = waiter;
    res.on("close", () => {
      if (poll === waiter) {
        poll = undefined;
        clearTimeout(waiter.timer);
      }
    });
  }

  function checkText(res: ServerResponse, text: unknown): text is string {
    if (typeof text !== "string" || text.trim() === "") {
      refuse(res, 400, "Bad Request: message text is empty");
      return false;
    }
    if (text.length > TEXT_LIMIT) {
      refuse(res, 400, "Bad Request: message is too long");
      return false;
    }
    return true;
  }

  function handle(method: string, body: Record<string, unknown>, res: ServerResponse): void {
    switch (method) {
      case "getMe":
        return ok(res, bot);
      case "getUpdates":
        return getUpdates(res, body);
      case "sendMessage": {
        if (typeof body.chat_id !== "number") return refuse(res, 400, "Bad Request: chat not found");
        if (!checkText(res, body.text)) return;
        const message: SentMessage = {
          message_id: nextMessage++,
          chat: { id: body.chat_id, type: "private" },
          date: Math.floor(Date.now() / 1000),
          text: body.text,
        };
        if (body.reply_markup !== undefined) message.reply_markup = body.reply_markup;
        if (typeof body.parse_mode === "string") message.parse_mode = body.parse_mode;
        sent.push(message);
        return ok(res, message);
      }
      case "editMessageText": {
        const message = sent.find((m) => m.message_id === body.message_id && m.chat.id === body.chat_id);
        if (!message) return refuse(res, 400, "Bad Request: message to edit not found");
        if (!checkText(res, body.text)) return;
        const markup = JSON.stringify(body.reply_markup ?? null);
        if (message.text === body.text && JSON.stringify(message.reply_markup ?? null) === markup) {
          return refuse(res, 400, "Bad Request: message is not modified");
        }
        message.text = body.text;
        message.reply_markup = body.reply_markup;
        return ok(res, message);
      }
      case "answerCallbackQuery": {
        const id = String(body.callback_query_id ?? "");
        if (!openCallbacks.delete(id)) {
          return refuse(res, 400, "Bad Request: query is too old and response timeout expired or query ID is invalid");
        }
        callbackAnswers.push(typeof body.text === "string" ? { id, text: body.text } : { id });
        return ok(res, true);
      }
      case "sendChatAction":
      case "setMyCommands":
      case "deleteWebhook":
        return ok(res, true);
      default:
        return refuse(res, 404, "Not Found");
    }
  }

  const server = createServer((req, res) => {
    const pieces: Buffer[] = [];
    req.on("data", (piece: Buffer) => pieces.push(piece));
    req.on("end", () => {
      const found = /^\/bot([^/]+)\/([A-Za-z]+)$/.exec(req.url ?? "");
      if (!found || req.method !== "POST") return refuse(res, 404, "Not Found");
      const [, requestToken, method] = found;
      let body: Record<string, unknown> = {};
      try {
        const text = Buffer.concat(pieces).toString("utf8");
        if (text !== "") body = JSON.parse(text) as Record<string, unknown>;
      } catch {
        return refuse(res, 400, "Bad Request: can't parse JSON");
      }
      const request: BotRequest = { method, token: requestToken, body };
      requests.push(request);
      for (const w of callWaiters.filter(
        (w) => w.method === method && requests.filter((r) => r.method === method).length >= w.count,
      )) {
        callWaiters.splice(callWaiters.indexOf(w), 1);
        w.resolve(request);
      }
      if (requestToken !== token) return refuse(res, 401, "Unauthorized");
      const failure = failures.get(method)?.shift();
      if (failure) {
        if (failure.silent) return;
        if (failure.raw !== undefined) return answer(res, failure.status, failure.raw);
        if (failure.retryAfter !== undefined) {
          const description = failure.description ?? `Too Many Requests: retry after ${failure.retryAfter}`;
          return answer(res, failure.status, {
            ok: false,
            error_code: failure.status,
            description,
            parameters: { retry_after: failure.retryAfter },
          });
        }
        return refuse(res, failure.status, failure.description ?? "");
      }
      handle(method, body, res);
    });
  });

  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;

  function push(update: Record<string, unknown>): number {
    const id = nextUpdate++;
    updates.push({ update_id: id, ...update });
    wake();
    return id;
  }

  return {
    baseUrl: `http://127.0.0.1:${port}`,
    token,
    bot,
    requests,
    sent,
    callbackAnswers,
    userText(chatId, text, from = { id: chatId, first_name: "Utente" }) {
      return push({
        message: {
          message_id: nextMessage++,
          from: { is_bot: false, ...from },
          chat: { id: chatId, type: "private" },
          date: Math.floor(Date.now() / 1000),
          text,
        },
      });
    },
    press(messageId, data, chatId) {
      const message = sent.find((m) => m.message_id === messageId);
      const chat = chatId ?? message?.chat.id ?? 0;
      const id = `cb${nextCallback++}`;
      openCallbacks.add(id);
      push({
        callback_query: {
          id,
          from: { id: chat, is_bot: false, first_name: "Utente" },
          message: { message_id: messageId, chat: { id: chat, type: "private" }, date: 0, text: message?.text ?? "" },
          chat_instance: "1",
          data,
        },
      });
      return id;
    },
    fail(method, ...list) {
      failures.set(method, [...(failures.get(method) ?? []), ...list]);
    },
    reset() {
      requests.length = 0;
      sent.length = 0;
      callbackAnswers.length = 0;
      updates.length = 0;
      failures.clear();
      openCallbacks.clear();
    },
    waitFor(method, count = 1) {
      const calls = requests.filter((r) => r.method === method);
      if (calls.length >= count) return Promise.resolve(calls[count - 1]);
      return new Promise((resolve) => callWaiters.push({ method, count, resolve }));
    },
    close() {
      if (poll) clearTimeout(poll.timer);
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
