// The command bridge, events and the HTTP client, driven from a real page in the real
// shell (a build with a test page and test commands) under a private X server.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import { tmpdir } from "node:os";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildDir, startUnderXvfb, stopGui, type RunningGui } from "../support/gui";

/** A call's outcome as the test page reports it. */
interface Outcome<T = unknown> {
  ok: boolean;
  value?: T;
  error?: string;
}

/** What the test page reports: the bridge's own checks and one outcome per command of each family. */
interface Results {
  [check: string]: unknown;
  json: Outcome;
  manifestOverride: Outcome;
  bytes: number[];
  error: Outcome;
  unknown: Outcome;
  tooShort: Outcome;
  badArg: Outcome;
  missingArg: Outcome;
  asyncOrder: string[];
  events: { count: number; inOrder: boolean };
  noToken: Outcome;
  secondView: Outcome;
  cspHeader: Outcome<string>;
  fallback: Outcome;
  csp: Outcome;
  stream: { status: string; headers: [string, string][]; chunks: string[] };
  post: { status: string; body: string };
  families: {
    [command: string]: unknown;
    dataDir: Outcome<string>;
    list: Outcome<{ path: string }[]>;
    readBytes: number[];
    readStamped: { identity: string; bytes: number[] };
    writeBytes: Outcome<string>;
    snapshot: Outcome;
    dryRun: Outcome;
    restore: Outcome;
    skill: Outcome;
    cmdLines: string[];
    livePort: Outcome<number>;
    inspect: { report: { title: string; logs: unknown[] }; screenshot: string | null; screenshotError: string | null };
  };
}

let results: Results;
let gui: RunningGui;
const seen: string[] = [];
let slowClosed = false;
/** The pieces of the streamed answer still to write, each when the page asks for it. */
let streamRest: (() => void)[] = [];
/** Whether a body handed over only to be kept reached the server. */
let heldSent = false;
let work: string;

function handler(req: IncomingMessage, res: ServerResponse, deliver: (r: Results) => void) {
  seen.push(req.url ?? "");
  // Each piece of the answer goes out once the page has read the one before and asked for the
  // next: a client that holds the answer back until its end gets the rest only at the bound,
  // in one piece.
  if (req.url === "/stream") {
    res.writeHead(207, { "x-test": "si", "content-type": "text/plain" });
    res.write("a");
    streamRest = [() => res.write("b"), () => res.end("c")];
    setTimeout(() => streamRest.splice(0).forEach((next) => next()), 30_000).unref();
    return;
  }
  if (req.url === "/stream-next") {
    streamRest.shift()?.();
    res.end();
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
    if (req.url?.startsWith("/echo?tenuto")) heldSent = true;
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
  work = mkdtempSync(join(tmpdir(), "pelmora-work-"));
  writeFileSync(join(work, "AGENTS.md"), "Rispondi in italiano.\n");
  mkdirSync(join(work, "skill-src"));
  writeFileSync(
    join(work, "skill-src", "SKILL.md"),
    "---\nname: prova\ndescription: Una skill di prova.\n---\nCorpo.\n",
  );
  writeFileSync(
    join(work, "pagina.html"),
    "<!doctype html><title>Pagina</title><body><p>Ciao</p><script>console.warn('attenzione', 1)</script></body>",
  );
  gui = startUnderXvfb(join(buildDir, "pelmora-gui-e2e"), [], {
    PELMORA_E2E_PORT: String(port),
    PELMORA_E2E_WORK: work,
  });
  const timeout = new Promise<never>((_, fail) =>
    setTimeout(() => fail(new Error(`no results; stderr: ${gui.stderr.join("")}`)), 90_000),
  );
  results = await Promise.race([delivered, timeout]);
  await Promise.race([gui.exited, new Promise((d) => setTimeout(d, 10_000))]);
  server.close();
}, 120_000);

// The program is ended before its folders go, so nothing writes into them once removed.
afterAll(() => {
  // A set-up that failed early may have made only some of them.
  if (gui) stopGui(gui);
  for (const folder of [gui?.home, work]) {
    if (folder) rmSync(folder, { recursive: true, force: true, maxRetries: 5 });
  }
});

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
    expect(stream.chunks).toEqual(["a", "b", "c"]);
  });

  it("sends method, headers and body", () => {
    expect(results.post).toEqual({ status: "201", body: "POST /echo?q=citt%C3%A0 text/plain si corpo àè" });
    // The first 12 bytes of "àè inizio fine" (UTF-8) are "àè inizio ".
    expect(results.kept).toEqual({
      whole: "àè inizio fine",
      continued: "àè inizio seguito",
      again: "àè inizio e ancora",
      held: [204, "", 204],
      placed: "prima|«corsa»+2dopo",
      miss: ["miss", null, ""],
    });
    expect(heldSent).toBe(false);
  });

  it("passes an abort upstream", () => {
    expect(slowClosed).toBe(true);
  });
});

// The real commands of each family, called from the page over the bridge.
describe("command families from the page", () => {
  const ok = (value: unknown) => ({ ok: true, value });

  it("files and data", () => {
    const f = results.families;
    expect(f.dataDir.value).toBe(join(gui.home, "data", "Pelmora"));
    expect(f.write).toEqual(ok(null));
    expect(f.read).toEqual(ok("riga uno\nciao Pelmora\n"));
    expect(f.readMissing).toEqual(ok(null));
    expect(f.outside).toEqual({ ok: false, error: "Percorso fuori dalla cartella consentita: ../fuori.txt" });
    expect(f.list.value!.map((e) => e.path)).toContain("docs/nota.md");
    expect(Object.keys(f.list.value![0])).toEqual(["name", "path", "isDir", "size"]);
    expect(f.search).toEqual(ok([{ path: "docs/nota.md", line: 2, text: "ciao Pelmora" }]));
    // A plain byte write answers the identity of the file it put in place; a read with stampOf gives it back.
    expect(f.writeBytes.value).toMatch(/^\d+:\d+:256:\d+:\d+$/);
    expect(f.readStamped).toEqual({ identity: f.writeBytes.value, bytes: Array.from({ length: 256 }, (_, i) => i) });
    expect(f.readBytes).toEqual(Array.from({ length: 256 }, (_, i) => i));
    expect(f.agents).toEqual(ok([{ path: join(work, "AGENTS.md"), content: "Rispondi in italiano.\n" }]));
    expect(f.skill.ok).toBe(true);
    expect(f.delete).toEqual(ok(null));
  });

  it("snapshots", () => {
    const f = results.families;
    expect(f.snapshot.value).toMatchObject({ complete: true });
    expect(f.dryRun.value).toEqual({ restored: ["docs/nota.md"], deleted: ["nuovo.txt"] });
    expect(f.restore.value).toEqual({ restored: ["docs/nota.md"], deleted: ["nuovo.txt"] });
    expect(f.afterRestore).toEqual(ok("riga uno\nciao Pelmora\n"));
    expect(f.snapshotDelete).toEqual(ok(null));
  });

  it("shell commands and MCP servers with their events", () => {
    const f = results.families;
    expect(f.cmdRun).toEqual(ok(null));
    expect(f.cmdLines).toEqual(["stderr:due", "stdout:uno"]);
    expect(f.cmdExit).toEqual({ id: "c1", code: 3 });
    expect(f.mcpStart).toEqual(ok(null));
    expect(f.mcpSend).toEqual(ok(null));
    expect(f.mcpLine).toEqual({ id: "m#1", line: '{"jsonrpc":"2.0","id":1,"method":"ping"}' });
    expect(f.mcpStop).toEqual(ok(null));
    expect(f.mcpExit).toEqual({ id: "m#1" });
  });

  it("preview server and page inspection", () => {
    const f = results.families;
    expect(f.livePort.value).toBeGreaterThanOrEqual(5500);
    expect(f.liveList).toEqual(ok([{ root: work, port: f.livePort.value }]));
    expect(f.inspect.report.title).toBe("Pagina");
    expect(f.inspect.report.logs).toEqual([{ level: "warn", text: "attenzione 1" }]);
    expect(f.inspect.screenshot).toBe("iVBORw0K");
    expect(f.inspect.screenshotError).toBeNull();
    expect(f.inspectRefused).toEqual({ ok: false, error: "Si possono ispezionare solo le pagine servite da Go Live" });
    expect(f.liveStop).toEqual(ok(null));
  });
});
