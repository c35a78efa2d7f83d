// The command bridge, events and the HTTP client, driven from a real page in the real
// shell (a build with a test page and test commands) under a private X server.
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildDir, startUnderXvfb, stopGui, type RunningGui } from "../support/gui";

type Results = Record<string, any>;

let results: Results;
let gui: RunningGui;
const seen: string[] = [];
let slowClosed = false;

function handler(req: IncomingMessage, res: ServerResponse, deliver: (r: Results) => void) {
  seen.push(req.url ?? "");
  if (req.url === "/stream") {
    res.writeHead(207, { "x-test": "si", "content-type": "text/plain" });
    res.write("a");
    setTimeout(() => res.write("b"), 300);
    setTimeout(() => res.end("c"), 600);
    return;
  }
  if (req.url === "/slow") {
    res.writeHead(200, { "content-type": "text/plain" });
    res.write("primo");
    const tick = setInterval(() => res.write("."), 100);
    res.on("close", () => {
      clearInterval(tick);
      slowClosed = true;
    });
    return;
  }
  const body: Buffer[] = [];
  req.on("data", (d) => body.push(d));
  req.on("end", () => {
    const text = Buffer.concat(body).toString("utf8");
    if (req.url?.startsWith("/echo")) {
      res.writeHead(201, { "content-type": "text/plain" });
      res.end(`${req.method} ${req.url} ${req.headers["content-type"]} ${req.headers["x-prova"]} ${text}`);
      return;
    }
    if (req.url === "/results") {
      res.end("ok");
      deliver(JSON.parse(text));
      return;
    }
    res.writeHead(404);
    res.end();
  });
}

beforeAll(async () => {
  let deliver!: (r: Results) => void;
  const delivered = new Promise<Results>((d) => (deliver = d));
  const server = createServer((req, res) => handler(req, res, deliver));
  await new Promise<void>((d) => server.listen(0, "127.0.0.1", d));
  const port = (server.address() as AddressInfo).port;
  gui = startUnderXvfb(join(buildDir, "pelmora-gui-e2e"), [], { PELMORA_E2E_PORT: String(port) });
  const timeout = new Promise<never>((_, fail) =>
    setTimeout(() => fail(new Error(`no results; stderr: ${gui.stderr.join("")}`)), 90_000),
  );
  results = await Promise.race([delivered, timeout]);
  await Promise.race([gui.exited, new Promise((d) => setTimeout(d, 10_000))]);
  server.close();
}, 120_000);

afterAll(() => stopGui(gui));

describe("command bridge", () => {
  it("answers JSON, raw bytes and plain-text errors unchanged", () => {
    expect(results.json).toEqual({ ok: true, value: null });
    expect(results.manifestOverride).toEqual({ ok: true, value: null });
    expect(results.bytes).toEqual(Array.from({ length: 256 }, (_, i) => i));
    expect(results.error).toEqual({
      ok: false,
      error: 'Errore di prova: àèìòù «citazione» "virgolette"\nseconda riga',
    });
  });

  it("declines unknown names and names argument errors", () => {
    expect(results.unknown).toEqual({ ok: false, error: "Command fs_List not found" });
    expect(results.tooShort).toEqual({ ok: false, error: "Command fs_lis not found" });
    expect(results.badArg.error).toMatch(/^invalid args `value` for command `test_echo`: /);
    expect(results.missingArg.error).toBe(
      "invalid args `delayMs` for command `test_echo`: command test_echo missing required key delayMs",
    );
  });

  it("replies to async calls in the order they finish", () => {
    expect(results.asyncOrder).toEqual(["veloce", "lenta"]);
  });

  it("delivers events in order, the exit last", () => {
    expect(results.events).toEqual({ count: 2001, inOrder: true });
  });

  it("refuses calls without the token and from a second view", () => {
    expect(results.noToken).toEqual({ ok: true, value: "403:Accesso negato" });
    expect(results.secondView).toEqual({ ok: true, value: "done:403:Accesso negato:false" });
  });

  it("serves the page under its content security policy, unknown paths as the entry page", () => {
    expect(results.cspHeader.value).toMatch(/^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}=' /);
    expect(results.fallback).toEqual({ ok: true, value: true });
    expect(results.csp.ok).toBe(false);
    expect(seen).not.toContain("/direct");
  });
});

describe("HTTP client outside the page's cross-origin rules", () => {
  it("streams the answer chunk by chunk with status and headers passed through", () => {
    const stream = results.stream;
    expect(stream.status).toBe("207");
    expect(stream.headers).toContainEqual(["x-test", "si"]);
    expect(stream.chunks.map((c: { text: string }) => c.text).join("")).toBe("abc");
    expect(stream.chunks.length).toBeGreaterThanOrEqual(3);
    expect(stream.chunks.at(-1).at - stream.chunks[0].at).toBeGreaterThanOrEqual(400);
  });

  it("sends method, headers and body", () => {
    expect(results.post).toEqual({ status: "201", body: "POST /echo?q=citt%C3%A0 text/plain si corpo àè" });
  });

  it("passes an abort upstream", () => {
    expect(slowClosed).toBe(true);
  });
});
