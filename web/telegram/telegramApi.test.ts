// The Telegram client against the fake Bot API over real HTTP.
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startFakeTelegram, type FakeTelegram } from "../../tests/fake-telegram";
import {
  DEFAULT_TELEGRAM_API_BASE,
  maskToken,
  retryDelayMs,
  TelegramApi,
  TelegramError,
  telegramApiBase,
} from "./telegramApi";

let fake: FakeTelegram;

beforeAll(async () => (fake = await startFakeTelegram()));
afterAll(() => fake.close());
beforeEach(() => fake.reset());

function client(token = fake.token, base = fake.baseUrl): TelegramApi {
  return new TelegramApi(token, { fetch: (input, init) => fetch(input, init), base: async () => `${base}/` });
}

async function failure(promise: Promise<unknown>): Promise<TelegramError> {
  const err = await promise.then(
    () => undefined,
    (e: unknown) => e,
  );
  expect(err).toBeInstanceOf(TelegramError);
  return err as TelegramError;
}

describe("TelegramApi", () => {
  it("posts JSON to <base>/bot<token>/<method> and gives the result", async () => {
    const me = await client().getMe();
    expect(me).toEqual(fake.bot);
    expect(fake.requests[0]).toEqual({ method: "getMe", token: fake.token, body: {} });
  });

  it("shapes the bodies of sending, editing, answering and the other calls", async () => {
    const api = client();
    const buttons = [[{ text: "Sì", callback_data: "a" }]];
    const plain = await api.sendMessage(7, "ciao");
    await api.sendMessage(7, "<b>ciao</b>", { html: true, buttons });
    await api.editMessage(7, plain.message_id, "nuovo", { buttons });
    await api.editMessage(7, plain.message_id, "senza bottoni");
    await api.typing(7);
    await api.setCommands([{ command: "new", description: "Nuova chat" }]);
    const noPreview = { is_disabled: true };
    expect(fake.requests.map((r) => [r.method, r.body])).toEqual([
      ["sendMessage", { chat_id: 7, text: "ciao", link_preview_options: noPreview }],
      [
        "sendMessage",
        {
          chat_id: 7,
          text: "<b>ciao</b>",
          parse_mode: "HTML",
          reply_markup: { inline_keyboard: buttons },
          link_preview_options: noPreview,
        },
      ],
      [
        "editMessageText",
        {
          chat_id: 7,
          message_id: plain.message_id,
          text: "nuovo",
          reply_markup: { inline_keyboard: buttons },
          link_preview_options: noPreview,
        },
      ],
      [
        "editMessageText",
        {
          chat_id: 7,
          message_id: plain.message_id,
          text: "senza bottoni",
          reply_markup: { inline_keyboard: [] },
          link_preview_options: noPreview,
        },
      ],
      ["sendChatAction", { chat_id: 7, action: "typing" }],
      ["setMyCommands", { commands: [{ command: "new", description: "Nuova chat" }] }],
    ]);
    expect(Object.keys(fake.requests[1].body)).toEqual([
      "chat_id",
      "text",
      "parse_mode",
      "reply_markup",
      "link_preview_options",
    ]);
    expect(fake.sent.find((m) => m.message_id === plain.message_id)?.reply_markup).toEqual({ inline_keyboard: [] });
  });

  it("long-polls getUpdates, confirms below the offset and answers a button press", async () => {
    const api = client();
    const waiting = api.getUpdates(undefined, 5);
    await fake.waitFor("getUpdates");
    const sent = await api.sendMessage(9, "Domanda");
    const pressed = fake.press(sent.message_id, "x:ab:y");
    // The press ends the poll: at its timeout the server would answer an empty batch.
    const batch = await waiting;
    expect(fake.requests[0].body).toEqual({ timeout: 5, allowed_updates: ["message", "callback_query"] });
    expect(batch).toHaveLength(1);
    expect(batch[0].callback_query).toMatchObject({
      id: pressed,
      data: "x:ab:y",
      message: { message_id: sent.message_id, chat: { id: 9 } },
    });

    await api.answerCallback(pressed, "Fatto");
    expect(fake.callbackAnswers).toContainEqual({ id: pressed, text: "Fatto" });
    expect(await api.getUpdates(batch[0].update_id + 1, 0)).toEqual([]);
    expect(fake.requests[fake.requests.length - 1].body).toEqual({
      offset: batch[0].update_id + 1,
      timeout: 0,
      allowed_updates: ["message", "callback_query"],
    });
  });

  it("answers a poll that a newer poll replaced with a conflict (409)", async () => {
    const api = client();
    const first = failure(api.getUpdates(undefined, 5));
    await fake.waitFor("getUpdates", fake.requests.filter((r) => r.method === "getUpdates").length + 1);
    const second = api.getUpdates(undefined, 0);
    const err = await first;
    expect(err.code).toBe(409);
    expect(err.message).toMatch(/^Telegram: Conflict: terminated by other getUpdates request/);
    await second;
  });

  it.each([
    ["a wrong token (401)", { token: "1:wrong" }, undefined, "Token del bot non valido.", 401],
    ["a 404 answer", {}, { status: 404, description: "Not Found" }, "Token del bot non valido.", 404],
    [
      "a refusal with a description",
      {},
      { status: 400, description: "Bad Request: chat not found" },
      "Telegram: Bad Request: chat not found",
      400,
    ],
    [
      "a refusal without a description",
      {},
      { status: 502, raw: "<html>bad gateway</html>" },
      "Telegram: errore 502",
      502,
    ],
    ["a 200 answer that is not ok", {}, { status: 200, raw: '{"ok":false}' }, "Telegram: errore 200", 200],
    ["too many requests (429)", {}, { status: 429, retryAfter: 7 }, "Telegram: Too Many Requests: retry after 7", 429],
  ])("fails on %s", async (_name, options: { token?: string }, scripted, message, code) => {
    if (scripted) fake.fail("getMe", scripted);
    const err = await failure(client(options.token).getMe());
    expect(err.message).toBe(message);
    expect(err.code).toBe(code);
    expect(retryDelayMs(err)).toBe(code === 429 ? 7000 : undefined);
  });

  it("never puts the token into a message", async () => {
    fake.fail("getMe", { status: 400, description: `Bad Request: bot${fake.token} is odd` });
    expect((await failure(client().getMe())).message).toBe("Telegram: Bad Request: bot*** is odd");

    const token = "99:secret-token";
    const refusing = new TelegramApi(token, {
      base: async () => "http://127.0.0.1:9",
      fetch: async (input) => {
        throw new Error(`connessione rifiutata: ${String(input)}`);
      },
    });
    const err = await failure(refusing.getMe());
    expect(err.message).toBe("Telegram non raggiungibile: connessione rifiutata: http://127.0.0.1:9/bot***/getMe");
    expect(err.code).toBeUndefined();
  });

  it("fails without a code when nothing answers", async () => {
    const closed = createServer();
    await new Promise<void>((resolve) => closed.listen(0, "127.0.0.1", resolve));
    const port = (closed.address() as AddressInfo).port;
    await new Promise<void>((resolve) => closed.close(() => resolve()));
    const err = await failure(client(fake.token, `http://127.0.0.1:${port}`).getMe());
    expect(err.message).toMatch(/^Telegram non raggiungibile: fetch failed \(connect ECONNREFUSED/);
    expect(err.code).toBeUndefined();
  });

  it("gives up an answer that goes quiet, swells past its size or never comes, and lets the peer go", async () => {
    const closedBy: string[] = [];
    const server = createServer((req, res) => {
      res.on("close", () => closedBy.push(req.url ?? ""));
      if (req.url?.endsWith("/getMe")) {
        res.writeHead(200, { "content-type": "application/json" });
        res.write('{"ok":true,"res'); // then quiet
      } else if (req.url?.endsWith("/sendMessage")) {
        res.writeHead(200, { "content-type": "application/json" });
        res.write(`{"ok":true,"result":"${"x".repeat(4096)}`); // past the size, and going on
      } // getUpdates: nothing at all
    });
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    const base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    const api = new TelegramApi(fake.token, {
      fetch: (input, init) => fetch(input, init),
      base: async () => base,
      limits: { idleMs: 200, maxBytes: 1024, pollMs: 400 },
    });
    try {
      const quiet = await failure(api.getMe());
      const swollen = await failure(api.sendMessage(7, "ciao"));
      const unanswered = await failure(api.getUpdates(undefined, 50));
      expect([quiet.message, swollen.message, unanswered.message]).toEqual([
        "Telegram non risponde (nessuna risposta in 1 s).",
        "Telegram: risposta troppo grande.",
        "Telegram non risponde (nessuna risposta in 1 s).",
      ]);
      expect([quiet.code, swollen.code, unanswered.code]).toEqual([undefined, undefined, undefined]);
      await vi.waitFor(() => expect(closedBy).toHaveLength(3), { timeout: 15_000 });
    } finally {
      server.closeAllConnections();
      await new Promise<void>((resolve) => server.close(() => resolve()));
    }
  });

  it("passes an abort on unchanged", async () => {
    const controller = new AbortController();
    const waiting = client().getUpdates(undefined, 5, controller.signal);
    await fake.waitFor("getUpdates", fake.requests.filter((r) => r.method === "getUpdates").length + 1);
    controller.abort();
    const err = await waiting.then(
      () => undefined,
      (e: unknown) => e,
    );
    expect(err).not.toBeInstanceOf(TelegramError);
    expect((err as Error).name).toBe("AbortError");
  });
});

it.each([
  ["a 1:abc b 1:abc", "1:abc", "a *** b ***"],
  ["nothing to hide", "1:abc", "nothing to hide"],
  ["empty token", "", "empty token"],
])("maskToken(%j, %j)", (text, token, expected) => {
  expect(maskToken(text, token)).toBe(expected);
});

it("uses the public endpoint outside the program", async () => {
  expect(await telegramApiBase()).toBe(DEFAULT_TELEGRAM_API_BASE);
});

describe("inside the program", () => {
  beforeEach(() => vi.resetModules());
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it.each([
    ["null", DEFAULT_TELEGRAM_API_BASE, new Response("null")],
    ["an empty text", DEFAULT_TELEGRAM_API_BASE, new Response('""')],
    ["an address", "http://127.0.0.1:8081", new Response('"http://127.0.0.1:8081"')],
    [
      "a failure",
      DEFAULT_TELEGRAM_API_BASE,
      new Response("comando sconosciuto", { headers: { "x-pelmora-error": "1" } }),
    ],
  ])("asks telegram_api_base once; %s gives %s", async (_name, expected, reply) => {
    const asked: string[] = [];
    vi.stubGlobal("window", { __PELMORA__: { token: "t", version: "0", listen: () => 0, unlisten: () => undefined } });
    vi.stubGlobal("fetch", async (url: string) => {
      asked.push(url);
      return reply.clone();
    });
    const { telegramApiBase: fresh } = await import("./telegramApi");
    expect(await fresh()).toBe(expected);
    expect(await fresh()).toBe(expected);
    expect(asked).toEqual(["pelmora://localhost/__ipc/telegram_api_base"]);
  });
});
