// The page's HTTP client through the real programs: answers of any size arriving at full speed
// flow while the program stays alive, a transfer that breaks is never taken for a whole one,
// and no redirect takes a request's credentials to another origin.
import { mkdtempSync } from "node:fs";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { chunk, completion, sseEvent, SSE_DONE, streamReply, textReply, type FakeOpenAI } from "../fake-openai";
import { runLauncher } from "../support/gui";
import { startProviderHome, type ProviderHome } from "../support/providerHome";
import { runInPage } from "../support/pageProbe";
import { PROBE_HELPERS } from "../support/shellFetchProbe";

const KiB = 1024;
const MiB = 1024 * KiB;

describe("pelmora run against answers that arrive faster than the page reads", () => {
  let provider: ProviderHome;
  let fake: FakeOpenAI;
  let env: NodeJS.ProcessEnv;
  let home: string;

  beforeAll(async () => {
    provider = await startProviderHome(["DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"]);
    ({ fake, env, home } = provider);
  });

  afterAll(() => provider?.close());

  function run(prompt: string) {
    const folder = mkdtempSync(join(home, "work-"));
    return runLauncher(["run", prompt], folder, env);
  }

  /** A text of `size` characters, in words, so the answer reads like one. */
  function text(size: number, seed: string): string {
    return `${seed} `.repeat(Math.ceil(size / (seed.length + 1))).slice(0, size);
  }

  /** `total` characters of answer as small events, all written in one piece. */
  function burst(total: number, piece: number) {
    const answer = text(total, "parola");
    const events: string[] = [sseEvent(chunk({ role: "assistant", content: "" }))];
    for (let at = 0; at < answer.length; at += piece)
      events.push(sseEvent(chunk({ content: answer.slice(at, at + piece) })));
    events.push(sseEvent(chunk({}, "stop")), SSE_DONE);
    return { answer, reply: streamReply([events.join("")], { pauseMs: 0 }) };
  }

  const big = text(1 * MiB, "risposta");
  const oneEvent = text(256 * KiB, "evento");
  const cases = [
    { what: "a 1 MiB answer as one JSON body", answer: big, reply: { body: completion(big) } },
    { what: "64 KiB of small events in one burst", ...burst(64 * KiB, 16) },
    { what: "one event of 256 KiB", answer: oneEvent, ...{ reply: textReply([oneEvent]) } },
    { what: "8 MiB of events at full speed", ...burst(8 * MiB, 4 * KiB) },
  ];

  it.each(cases)(
    "$what reaches the terminal whole",
    async ({ answer, reply }) => {
      fake.reply("/chat/completions", reply);
      const r = await run("Rispondi.");
      expect(r.code, r.stderr.slice(-2000)).toBe(0);
      expect(r.stdout).toBe(`${answer.trimEnd()}\n`);
    },
    120_000,
  );

  // A transfer that breaks half-way is a network error: the run says why it tries again and
  // the half answer never stands as the answer.
  it.each(["close", "reset"] as const)(
    "an answer whose connection is broken (%s) is tried again with its reason",
    async (cut) => {
      const half = [sseEvent(chunk({ role: "assistant", content: "" })), sseEvent(chunk({ content: "Mezza " }))];
      fake.reply("/chat/completions", streamReply(half, { cut, pauseMs: 50 }), textReply(["Risposta intera."]));
      const r = await run("Rispondi.");
      expect(r.code, r.stderr).toBe(0);
      expect(r.stdout).toBe("Risposta intera.\n");
      const lines = r.stderr.split("\n");
      const notice = lines.findIndex((line) => line.startsWith("pelmora: tentativo 1 di 3"));
      expect(notice, r.stderr).toBeGreaterThanOrEqual(0);
      expect(lines[notice + 1].trim(), r.stderr).not.toBe("");
    },
    120_000,
  );

  it("a body shorter than its Content-Length is no answer", async () => {
    const body = JSON.stringify(completion("Mezza risposta"));
    const short = { headers: { "content-type": "application/json", "content-length": String(body.length + 500) } };
    fake.reply(
      "/chat/completions",
      { ...short, chunks: [body], cut: "close", pauseMs: 50 },
      { ...short, chunks: [body], cut: "close", pauseMs: 50 },
      { ...short, chunks: [body], cut: "close", pauseMs: 50 },
      { ...short, chunks: [body], cut: "close", pauseMs: 50 },
    );
    const r = await run("Rispondi.");
    expect(r.code, r.stderr).toBe(1);
    expect(r.stdout).toBe("");
  }, 120_000);
});

/** A local peer for the shell's HTTP client: bodies of any size, broken bodies, redirects. */
interface Peer {
  url: string;
  seen: { method: string; path: string; headers: IncomingMessage["headers"]; body: string }[];
  server: Server;
}

async function startPeer(handle: (req: IncomingMessage, res: ServerResponse, body: string) => void): Promise<Peer> {
  const peer = { seen: [] } as unknown as Peer;
  peer.server = createServer((req, res) => {
    const pieces: Buffer[] = [];
    req.on("data", (p: Buffer) => pieces.push(p));
    req.on("end", () => {
      const body = Buffer.concat(pieces).toString("utf8");
      peer.seen.push({ method: req.method ?? "", path: req.url ?? "", headers: req.headers, body });
      handle(req, res, body);
    });
  });
  await new Promise<void>((done) => peer.server.listen(0, "127.0.0.1", done));
  peer.url = `http://127.0.0.1:${(peer.server.address() as AddressInfo).port}`;
  return peer;
}

/** Writes `size` bytes at full speed, waiting only for the socket to drain. */
function flood(res: ServerResponse, size: number, piece: Buffer): void {
  let sent = 0;
  const pump = () => {
    while (sent < size) {
      const part = piece.subarray(0, Math.min(piece.length, size - sent));
      sent += part.length;
      if (!res.write(part)) return void res.once("drain", pump);
    }
    res.end();
  };
  pump();
}

function serveTransfers(req: IncomingMessage, res: ServerResponse, body: string): void {
  const url = new URL(req.url ?? "/", "http://x");
  const size = Number(url.searchParams.get("size") ?? 0);
  switch (url.pathname) {
    case "/json":
      res.writeHead(200, { "content-type": "application/json", "content-length": String(size) });
      return flood(res, size, Buffer.alloc(256 * KiB, "7"));
    case "/events": {
      res.writeHead(200, { "content-type": "text/event-stream" });
      const event = Buffer.from(`data: ${JSON.stringify({ choices: [{ delta: { content: "ciao " } }] })}\n\n`);
      return flood(res, size, Buffer.concat(Array<Buffer>(Math.ceil((64 * KiB) / event.length)).fill(event)));
    }
    // The cut comes only once the bytes are the kernel's (a socket destroyed earlier drops what
    // Node still holds) and the page has had a second to read them (a reset drops what the
    // client has not read).
    case "/short":
      res.writeHead(200, { "content-type": "application/json", "content-length": String(MiB) });
      return void res.write(Buffer.alloc(300 * KiB, "7"), () => setTimeout(() => res.socket?.destroy(), 1000));
    case "/reset":
      res.writeHead(200, { "content-type": "text/event-stream" });
      return void res.write(Buffer.alloc(300 * KiB, "7"), () => setTimeout(() => res.socket?.resetAndDestroy(), 1000));
    case "/redirect":
      res.writeHead(Number(url.searchParams.get("status")), { location: url.searchParams.get("to")! });
      return void res.end("altrove");
    default:
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ method: req.method, path: url.pathname, body }));
  }
}

describe("the shell's HTTP client in the real page", () => {
  let peer: Peer;
  let other: Peer;

  beforeAll(async () => {
    peer = await startPeer(serveTransfers);
    other = await startPeer((_req, res) => res.end("altra origine"));
  });

  afterAll(async () => {
    for (const p of [peer, other]) {
      p.server.closeAllConnections();
      await new Promise((done) => p.server.close(done));
    }
  });

  // Every size flows at full speed while the bridge keeps answering (a blocked main loop
  // answers nothing: the probe then never ends). The wait bound is a freeze, not a speed: while
  // 100 MiB pour into the web process, a call may wait behind them for the length of the transfer.
  it("answers of any size flow while the main loop keeps answering", async () => {
    const sizes = [
      ["/json", 64 * KiB],
      ["/json", MiB],
      ["/json", 16 * MiB],
      ["/json", 100 * MiB],
      ["/events", 64 * KiB],
      ["/events", 8 * MiB],
    ] as const;
    const script = `${PROBE_HELPERS}
      const out = [];
      for (const [path, size] of ${JSON.stringify(sizes)})
        out.push(await withHeartbeat(() => shellFetch(${JSON.stringify(peer.url)} + path + "?size=" + size)));
      return out;`;
    const { value } = await runInPage<{ status: number; bytes: number; whole: boolean; longest: number }[]>(script, {
      timeoutMs: 180_000,
    });
    value.forEach((result, i) => {
      expect(result, JSON.stringify(sizes[i])).toMatchObject({ status: 200, bytes: sizes[i][1], whole: true });
      expect(result.longest, JSON.stringify(sizes[i])).toBeLessThan(60_000);
    });
  }, 300_000);

  it("a broken transfer reaches the page as a network error, after what arrived", async () => {
    const script = `${PROBE_HELPERS}
      const out = {};
      for (const path of ["/short", "/reset"]) out[path] = await shellFetch(${JSON.stringify(peer.url)} + path);
      return out;`;
    const { value } = await runInPage<Record<string, { status: number; bytes: number; whole: boolean }>>(script);
    for (const path of ["/short", "/reset"]) {
      expect(value[path], path).toMatchObject({ status: 200, whole: false });
    }
    expect(value["/short"].bytes).toBe(300 * KiB);
    expect(value["/reset"].bytes).toBe(300 * KiB);
  }, 120_000);

  it("no redirect takes credentials to another origin; same-origin ones keep their method", async () => {
    const away = `${other.url}/preso`;
    const credentials = [
      ["Authorization", "Bearer segreto"],
      ["X-Api-Key", "segreto"],
      ["Mcp-Session-Id", "sessione"],
      ["Cookie", "id=segreto"],
    ];
    const redirect = (status: number, to: string) =>
      `${peer.url}/redirect?status=${status}&to=${encodeURIComponent(to)}`;
    const calls = [
      ...credentials.flatMap((header) =>
        [302, 307].map((status) => ({ url: redirect(status, away), method: "POST", headers: [header], body: "x" })),
      ),
      { url: redirect(307, "/eco"), method: "POST", headers: [credentials[0]], body: "corpo" },
      { url: redirect(308, `${peer.url}/eco`), method: "PUT", headers: [credentials[1]], body: "corpo" },
      { url: redirect(302, "/eco"), method: "POST", headers: [credentials[0]], body: "corpo" },
      { url: redirect(302, away), method: "GET", headers: [["Accept", "*/*"]], body: "" },
    ];
    const script = `${PROBE_HELPERS}
      const out = [];
      for (const call of ${JSON.stringify(calls)}) out.push(await shellFetch(call.url, call));
      return out;`;
    const { value } = await runInPage<{ refused?: string; status?: number; text?: string }[]>(script);
    const refusals = value.slice(0, credentials.length * 2);
    for (const refusal of refusals) expect(refusal.refused).toContain(away);
    expect(JSON.parse(value[8].text!)).toEqual({ method: "POST", path: "/eco", body: "corpo" });
    expect(JSON.parse(value[9].text!)).toEqual({ method: "PUT", path: "/eco", body: "corpo" });
    expect(JSON.parse(value[10].text!)).toEqual({ method: "GET", path: "/eco", body: "" });
    // Without credentials another origin is followed; with them, it was never asked.
    expect(value[11]).toMatchObject({ status: 200, text: "altra origine" });
    expect(other.seen.map((s) => s.method)).toEqual(["GET"]);
    expect(other.seen[0].headers.authorization).toBeUndefined();
  }, 120_000);
});
