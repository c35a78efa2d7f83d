// How every transfer ended, through the real programs, against a peer that writes its answers
// byte by byte: a body cut anywhere or damaged reaches the page as a failed read after the
// bytes that came (never as a whole answer), an answer ends at its "[DONE]" or at its body's
// whole end (never asked for twice), and no redirect takes a request with more than plain
// headers to another origin.
import { mkdtempSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { Key } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { FakeOpenAI } from "../fake-openai";
import { turnFolder, type TurnFolder } from "../support/chatTurn";
import { privateEnv, runLauncher } from "../support/gui";
import { runInPage } from "../support/pageProbe";
import { PROBE_HELPERS } from "../support/shellFetchProbe";
import { startGui } from "../webkit/support/session";
import { chunked, head, LAST_CHUNK, startRawServer, type RawAnswer, type RawServer } from "./rawHttpServer";

/** One event of a streamed answer: a text delta, with a finish reason or usage when given. */
function event(content: string, extra: { finish?: string; usage?: boolean } = {}): string {
  const choice: Record<string, unknown> = { index: 0, delta: content === "" ? {} : { content } };
  if (extra.finish) choice.finish_reason = extra.finish;
  const data: Record<string, unknown> = { choices: [choice] };
  if (extra.usage) data.usage = { prompt_tokens: 7, completion_tokens: 3 };
  return `data: ${JSON.stringify(data)}\n\n`;
}
const DONE = "data: [DONE]\n\n";
const SSE = "Content-Type: text/event-stream";

/** An answer whose events say it is over (finish reason and usage), so only the transport can tell it was cut. */
const CLOSED = [event("Mezza "), event("risposta."), event("", { finish: "stop" }), event("", { usage: true })];
/** Many events with usage in each, then the end: a compressed body cut half-way ends inside them. */
const LONG = [
  ...Array.from({ length: 400 }, (_, i) => event(`parola${i} `, { usage: true })),
  event("", { finish: "stop", usage: true }),
  DONE,
].join("");

const chunkedHead = head("200 OK", SSE, "Transfer-Encoding: chunked");
const bytes = (...parts: (string | Buffer)[]) =>
  Buffer.concat(parts.map((p) => (typeof p === "string" ? Buffer.from(p) : p)));
const gz = gzipSync(LONG);
const damaged = Buffer.from(gz);
for (let i = 40; i < 90; i++) damaged[i] ^= 0x55;

interface Row {
  what: string;
  answer: RawAnswer;
  /** Cut: a failed read in the page and a retried answer; whole: the answer, asked for once. */
  ends: "cut" | "whole";
  /** The answer's text when whole. */
  text?: string;
  /** The shell's fetch never ends on its own (a body held open): the fetch probe skips it. */
  held?: boolean;
}

const rows: Row[] = [
  {
    what: "chunked body cut between chunks",
    answer: { bytes: bytes(chunkedHead, ...CLOSED.map(chunked)), end: { kind: "close" } },
    ends: "cut",
  },
  {
    what: "chunked body cut inside a chunk",
    answer: { bytes: bytes(chunkedHead, ...CLOSED.map(chunked), '400\r\ndata: {"cho'), end: { kind: "close" } },
    ends: "cut",
  },
  ...[true, false].map((close) => ({
    what: `body shorter than its Content-Length ${close ? "with" : "without"} Connection: close`,
    answer: {
      bytes: bytes(
        head("200 OK", SSE, `Content-Length: ${CLOSED.join("").length + 500}`, ...(close ? ["Connection: close"] : [])),
        CLOSED.join(""),
      ),
      end: { kind: "close" } as const,
    },
    ends: "cut" as const,
  })),
  {
    what: "connection reset",
    answer: { bytes: bytes(chunkedHead, ...CLOSED.map(chunked)), end: { kind: "reset" } },
    ends: "cut",
  },
  {
    what: "gzip body cut half-way",
    answer: {
      bytes: bytes(
        head("200 OK", SSE, "Content-Encoding: gzip", `Content-Length: ${gz.length >> 1}`),
        gz.subarray(0, gz.length >> 1),
      ),
      end: { kind: "end" },
    },
    ends: "cut",
  },
  {
    what: "damaged gzip body",
    answer: {
      bytes: bytes(head("200 OK", SSE, "Content-Encoding: gzip", `Content-Length: ${damaged.length}`), damaged),
      end: { kind: "end" },
    },
    ends: "cut",
  },
  {
    what: "stream that ends properly with no finish reason, usage or [DONE]",
    answer: {
      bytes: bytes(chunkedHead, chunked(event("Risposta ")), chunked(event("senza segni.")), LAST_CHUNK),
      end: { kind: "hold" },
    },
    ends: "whole",
    text: "Risposta senza segni.",
  },
  {
    what: "[DONE] then a long comment",
    answer: {
      // No finish reason or usage: only the "[DONE]" says the answer is over.
      bytes: bytes(
        chunkedHead,
        chunked(event("Risposta ")),
        chunked(event("con commento.")),
        chunked(DONE),
        chunked(`: ${"keep-alive ".repeat(40)}\n\n`),
        LAST_CHUNK,
      ),
      end: { kind: "end" },
    },
    ends: "whole",
    text: "Risposta con commento.",
  },
  {
    what: "[DONE] then the body held open, quiet",
    answer: { bytes: bytes(chunkedHead, ...CLOSED.map(chunked), chunked(DONE)), end: { kind: "hold" } },
    ends: "whole",
    text: "Mezza risposta.",
    held: true,
  },
  {
    what: "[DONE] then the body held open with pings",
    answer: {
      bytes: bytes(chunkedHead, ...CLOSED.map(chunked), chunked(DONE)),
      end: { kind: "hold", ping: chunked(": ping\n\n").toString(), everyMs: 500 },
    },
    ends: "whole",
    text: "Mezza risposta.",
    held: true,
  },
  {
    what: "usage in every event, then a cut",
    answer: {
      bytes: bytes(
        chunkedHead,
        chunked(event("Mezza ", { usage: true })),
        chunked(event("risposta.", { usage: true })),
      ),
      end: { kind: "close" },
    },
    ends: "cut",
  },
  {
    what: "[DONE] quoted in the last event's text, then a cut",
    answer: {
      bytes: bytes(
        chunkedHead,
        chunked(event("Mezza ")),
        chunked(`data: {"choices":[{"delta":{"content":"scrivi data: [DONE]"}}]}\n\n`),
      ),
      end: { kind: "close" },
    },
    ends: "cut",
  },
];

/** A good answer, for the request that follows a cut. */
const GOOD: RawAnswer = {
  bytes: bytes(
    chunkedHead,
    chunked(event("Risposta intera.")),
    chunked(event("", { finish: "stop" })),
    chunked(DONE),
    LAST_CHUNK,
  ),
  end: { kind: "end" },
};

let raw: RawServer;
let other: RawServer;

beforeAll(async () => {
  raw = await startRawServer();
  other = await startRawServer();
});

afterAll(async () => {
  await raw?.close();
  await other?.close();
});

/** A data folder whose only provider is the raw peer. */
function rawFolder(): TurnFolder {
  return turnFolder("ends", { baseUrl: `${raw.url}/v1` } as FakeOpenAI);
}

describe("the shell's HTTP client reports how each transfer ended", () => {
  it("a cut or damaged body fails the page's read after the bytes that came; a whole one ends", async () => {
    const probed = rows.filter((row) => !row.held);
    raw.answers = probed.map((row) => row.answer);
    raw.requests.length = 0;
    const script = `${PROBE_HELPERS}
      const out = [];
      for (let i = 0; i < ${probed.length}; i++) out.push(await shellFetch(${JSON.stringify(`${raw.url}/v1/chat/completions`)}));
      return out;`;
    const { value } = await runInPage<{ status: number; bytes: number; whole: boolean; text?: string }[]>(script);
    probed.forEach((row, i) => {
      expect({ row: row.what, whole: value[i].whole }).toEqual({ row: row.what, whole: row.ends === "whole" });
      // A cut body fails after the bytes that came: its answer's head and first events.
      if (row.ends === "whole" || !row.what.includes("damaged")) expect(value[i].status, row.what).toBe(200);
    });
  }, 120_000);
});

describe("an answer's head", () => {
  it("is refused past its bound, naming it", async () => {
    const lines = Array.from({ length: 40 }, (_, i) => `X-Riempi-${i}: ${"r".repeat(8 * 1024)}`);
    raw.answers = [{ bytes: Buffer.from(head("200 OK", ...lines, "Content-Length: 2") + "ok"), end: { kind: "end" } }];
    raw.requests.length = 0;
    const script = `${PROBE_HELPERS}
      return await shellFetch(${JSON.stringify(`${raw.url}/v1/x`)});`;
    const { value } = await runInPage<{ refused?: string }>(script);
    expect(value.refused).toMatch(/intestazione della risposta supera 256 KiB/);
  }, 120_000);
});

describe("pelmora run takes each ending as it is", () => {
  let folder: TurnFolder;
  let env: NodeJS.ProcessEnv;

  beforeAll(() => {
    folder = rawFolder();
    ({ env } = privateEnv({}, folder.home));
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
  });

  afterAll(() => folder?.remove());

  // A cut answer is tried again and the retried answer stands; a whole one is asked for once,
  // whatever its connection does after it.
  it.each(rows)(
    "$what",
    async (row) => {
      raw.answers = [row.answer, GOOD];
      raw.requests.length = 0;
      const started = Date.now();
      const r = await runLauncher(["run", "Rispondi."], mkdtempSync(join(folder.home, "work-")), env);
      expect(r.code, r.stderr.slice(-2000)).toBe(0);
      if (row.ends === "whole") {
        expect(r.stdout).toBe(`${row.text}\n`);
        expect(raw.requests).toHaveLength(1);
        // Delivered at once, not after the idle bound of a quiet stream.
        expect(Date.now() - started, r.stderr).toBeLessThan(60_000);
      } else {
        expect(r.stdout).toBe("Risposta intera.\n");
        expect(raw.requests).toHaveLength(2);
        expect(r.stderr).toContain("pelmora: tentativo 1 di 3");
      }
    },
    120_000,
  );
});

describe("no redirect takes a request with more than plain headers to another origin", () => {
  const redirect = (to: string): RawAnswer => ({
    bytes: Buffer.from(head("307 Temporary Redirect", `Location: ${to}`, "Content-Length: 0")),
    end: { kind: "end" },
  });
  const plain = { bytes: Buffer.from(head("200 OK", "Content-Length: 7") + "altrove"), end: { kind: "end" } } as const;

  it("refuses for named, unnamed and user-info credentials and follows with safe headers only", async () => {
    const away = `${other.url}/preso`;
    const calls = [
      { what: "a named credential", headers: [["X-Access-Code", "1234"]] },
      { what: "another named credential", headers: [["Signature", "firma"]] },
      { what: "an unnamed custom header", headers: [["X-Foo", "bar"]] },
      { what: "user info in the address", headers: [], userinfo: true },
      {
        what: "only safe headers",
        headers: [
          ["Accept", "text/event-stream"],
          ["Accept-Language", "it"],
          ["Content-Type", "application/json"],
          ["User-Agent", "prova"],
        ],
      },
    ];
    raw.answers = [redirect(away)];
    raw.requests.length = 0;
    other.answers = [plain];
    other.requests.length = 0;
    const address = (userinfo?: boolean) => (userinfo ? raw.url.replace("//", "//utente:segreto@") : raw.url) + "/v1/x";
    const script = `${PROBE_HELPERS}
      const out = [];
      for (const call of ${JSON.stringify(calls.map((c) => ({ url: address(c.userinfo), headers: c.headers })))})
        out.push(await shellFetch(call.url, { method: "POST", headers: call.headers, body: "corpo" }));
      return out;`;
    const { value } = await runInPage<{ refused?: string; status?: number; text?: string }[]>(script);
    calls.slice(0, 4).forEach((call, i) => expect(value[i].refused, call.what).toContain(away));
    expect(value[4]).toMatchObject({ status: 200, text: "altrove" });
    // Only the request with safe headers reached the other origin.
    expect(other.requests).toHaveLength(1);
    expect(other.requests[0].headers["accept-language"]).toBe("it");
  }, 120_000);
});

describe("in the window", () => {
  // The window shows a whole answer whole, once, and a cut one as partial with the cut said.
  it.each([
    rows.find((r) => r.what.startsWith("stream that ends"))!,
    rows.find((r) => r.what.includes("pings"))!,
    rows.find((r) => r.what.startsWith("usage"))!,
  ])(
    "$what",
    async (row) => {
      raw.answers = [row.answer, GOOD];
      raw.requests.length = 0;
      const folder = rawFolder();
      try {
        const gui = await startGui({ home: folder.home });
        try {
          await (await gui.find("textarea.composer-field")).sendKeys("Rispondi.", Key.ENTER);
          // The turn ends by itself (the stop button goes), with no retry behind it.
          await gui.find(".message.assistant");
          await gui.waitUntil(`return !document.querySelector(".send-button.stop")`, 30_000);
          const shown = (await gui.texts(".message.assistant")).join("\n");
          const errors = await gui.texts(".message.assistant .error-box");
          expect(raw.requests).toHaveLength(1);
          if (row.ends === "whole") {
            expect(shown).toContain(row.text);
            expect(errors).toEqual([]);
          } else {
            expect(shown).toContain("Mezza");
            expect(errors.join(" ")).toMatch(/si è interrotta prima della fine/);
          }
        } finally {
          await gui.close();
        }
      } finally {
        folder.remove();
      }
    },
    120_000,
  );

  // The page's thread busy while the answer's head, its bytes and its cut all come: the engine
  // hands them to the page at once, and a failed load then drops the bytes it held.
  it("keeps what came of a cut answer when the page was busy as it came", async () => {
    const row = rows.find((r) => r.what.startsWith("usage"))!;
    raw.answers = [row.answer, GOOD];
    raw.requests.length = 0;
    const folder = rawFolder();
    try {
      const gui = await startGui({ home: folder.home });
      try {
        await (await gui.find("textarea.composer-field")).sendKeys("Rispondi.", Key.ENTER);
        await expect.poll(() => raw.requests.length, { interval: 5 }).toBe(1);
        // The cut comes 300 ms after the bytes (see rawHttpServer).
        await gui.run(`const until = performance.now() + 1500; while (performance.now() < until);`);
        await gui.waitUntil(`return !document.querySelector(".send-button.stop")`, 30_000);
        const shown = (await gui.texts(".message.assistant")).join("\n");
        expect(shown).toContain("Mezza risposta.");
        expect((await gui.texts(".message.assistant .error-box")).join(" ")).toMatch(
          /si è interrotta prima della fine/,
        );
        expect(raw.requests).toHaveLength(1);
      } finally {
        await gui.close();
      }
    } finally {
      folder.remove();
    }
  }, 120_000);
});
