// Throughput of the provider client on a 20 MB event stream of small chunks, against a raw
// fetch + TextDecoder read of the same stream from the same local server. Target: at least
// 1.0x of the raw read. The two take turns, so a change of load on the machine falls on both;
// each side's best round counts. Run by bench/provider-sse.sh.
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { streamChat } from "../web/provider/providerClient";

const TARGET_BYTES = 20 * 1024 * 1024;
const ROUNDS = 5;
const TARGET = 1.0;

function buildStream(): Buffer {
  const parts: string[] = [];
  let size = 0;
  for (let i = 0; size < TARGET_BYTES; i++) {
    const event = `data: ${JSON.stringify({
      id: "chatcmpl-bench",
      object: "chat.completion.chunk",
      created: 1700000000,
      model: "bench",
      choices: [{ index: 0, delta: { content: `tok${i % 97} è ` }, finish_reason: null }],
    })}\n\n`;
    parts.push(event);
    size += Buffer.byteLength(event);
  }
  parts.push("data: [DONE]\n\n");
  return Buffer.from(parts.join(""));
}

async function main(): Promise<void> {
  const stream = buildStream();
  const server = createServer((_req, res) => {
    res.writeHead(200, { "content-type": "text/event-stream" });
    let at = 0;
    const pump = () => {
      while (at < stream.length) {
        const piece = stream.subarray(at, at + 16384);
        at += piece.length;
        if (!res.write(piece)) return void res.once("drain", pump);
      }
      res.end();
    };
    pump();
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const baseUrl = `http://127.0.0.1:${(server.address() as AddressInfo).port}/v1`;
  const mb = stream.length / (1024 * 1024);

  async function raw(): Promise<number> {
    const start = performance.now();
    const response = await fetch(`${baseUrl}/chat/completions`, { method: "POST", body: "{}" });
    const reader = response.body!.getReader();
    const decoder = new TextDecoder();
    let chars = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      chars += decoder.decode(value, { stream: true }).length;
    }
    if (chars === 0) throw new Error("empty stream");
    return performance.now() - start;
  }

  async function client(): Promise<number> {
    const start = performance.now();
    let pieces = 0;
    const http = { fetch: (input: string | URL | Request, init?: RequestInit) => fetch(input, init) };
    for await (const piece of streamChat(http, { baseUrl, apiKey: "" }, { model: "bench", messages: [] })) {
      if (piece.type === "chunk") pieces++;
    }
    if (pieces === 0) throw new Error("no pieces");
    return performance.now() - start;
  }

  let rawMs = Infinity;
  let clientMs = Infinity;
  for (let i = 0; i < ROUNDS; i++) {
    rawMs = Math.min(rawMs, await raw());
    clientMs = Math.min(clientMs, await client());
  }
  server.close();

  const rawRate = mb / (rawMs / 1000);
  const clientRate = mb / (clientMs / 1000);
  const ratio = clientRate / rawRate;
  console.log(
    `provider SSE: ${mb.toFixed(1)} MB, raw read ${rawRate.toFixed(1)} MB/s, client ${clientRate.toFixed(1)} MB/s, ratio ${ratio.toFixed(2)} (target >= ${TARGET})`,
  );
  process.exitCode = ratio >= TARGET ? 0 : 1;
}

void main();
