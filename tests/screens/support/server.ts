// Serves the built page (dist/) on 127.0.0.1, where it runs as the browser preview. Paths
// under /v1/ can be passed on to a fake model provider, so the page reaches it from its own
// origin (the preview's fetch is the browser's, bound by cross-origin rules).
import { existsSync, readFileSync, statSync } from "node:fs";
import { createServer, request, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, sep } from "node:path";
import { fileURLToPath } from "node:url";

// PELMORA_DIST_DIR lets a developer test a page built into another folder.
export const DIST = process.env.PELMORA_DIST_DIR ?? fileURLToPath(new URL("../../../dist", import.meta.url));

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".woff": "font/woff",
  ".woff2": "font/woff2",
  ".wasm": "application/wasm",
  ".mjs": "text/javascript; charset=utf-8",
};

export interface PageServer {
  readonly origin: string;
  /** Where /v1/... goes: "http://127.0.0.1:<port>", or null to answer 404. */
  providerTarget: string | null;
  close(): Promise<void>;
}

export async function startPageServer(): Promise<PageServer> {
  if (!existsSync(join(DIST, "index.html")))
    throw new Error(`${DIST}/index.html is missing: run "npx vite build" first`);
  const state: { providerTarget: string | null } = { providerTarget: null };

  const server: Server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    if (url.pathname.startsWith("/v1/")) {
      if (!state.providerTarget) return void res.writeHead(404).end();
      const upstream = request(
        state.providerTarget + url.pathname + url.search,
        { method: req.method, headers: req.headers },
        (answer) => {
          res.writeHead(answer.statusCode ?? 502, answer.headers);
          answer.pipe(res);
        },
      );
      upstream.on("error", () => res.writeHead(502).end());
      req.pipe(upstream);
      return;
    }
    if (url.pathname === "/__blank")
      return void res.writeHead(200, { "content-type": "text/html" }).end("<!doctype html>");
    const file = normalize(join(DIST, decodeURIComponent(url.pathname)));
    const inside = file.startsWith(DIST + sep);
    const path = inside && existsSync(file) && statSync(file).isFile() ? file : join(DIST, "index.html");
    res.writeHead(200, {
      "content-type": TYPES[extname(path)] ?? "application/octet-stream",
      "cache-control": "no-store",
    });
    res.end(readFileSync(path));
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address() as AddressInfo;

  return {
    origin: `http://127.0.0.1:${port}`,
    get providerTarget() {
      return state.providerTarget;
    },
    set providerTarget(value) {
      state.providerTarget = value;
    },
    close() {
      server.closeAllConnections();
      return new Promise((done) => server.close(() => done()));
    },
  };
}
