// Throughput of the shell's HTTP client: the real page reads 100 MiB from a local server through
// it (the relay's bounded buffer and its flow control included), against curl reading the same
// answer from the same server, five rounds each, one side after the other; each side's best
// round counts. Run by bench/http-relay.sh.
import { execFile } from "node:child_process";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { runInPage } from "../tests/support/pageProbe";

const BYTES = 100 * 1024 * 1024;
const ROUNDS = 5;

async function main(): Promise<void> {
  const piece = Buffer.alloc(256 * 1024, "7");
  const server = createServer((_req, res) => {
    res.writeHead(200, { "content-type": "application/json", "content-length": String(BYTES) });
    let sent = 0;
    const pump = () => {
      while (sent < BYTES) {
        sent += piece.length;
        if (!res.write(piece)) return void res.once("drain", pump);
      }
      res.end();
    };
    pump();
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${(server.address() as AddressInfo).port}/manifest`;

  const script = String.raw`
    const token = window.__PELMORA__.token;
    const times = [];
    for (let round = 0; round < ${ROUNDS}; round++) {
      const start = performance.now();
      const meta = encodeURIComponent(JSON.stringify({ url: ${JSON.stringify(url)}, method: "GET", headers: [] }));
      const r = await fetch("pelmora://localhost/__http/bench-" + round, {
        method: "POST",
        headers: { "content-type": "application/octet-stream", "x-pelmora-token": token, "x-pelmora-http": meta },
        body: "",
      });
      const reader = r.body.getReader();
      let bytes = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        bytes += value.length;
      }
      if (bytes !== ${BYTES}) throw new Error("short read: " + bytes);
      times.push(performance.now() - start);
    }
    return times;`;
  const curl: number[] = [];
  for (let round = 0; round < ROUNDS; round++) {
    const start = performance.now();
    // Asynchronously: the server answers from this process.
    await new Promise<void>((done, fail) =>
      execFile("curl", ["-sS", "-o", "/dev/null", url], (err) => (err ? fail(err) : done())),
    );
    curl.push(performance.now() - start);
  }
  const { value: page } = await runInPage<number[]>(script, { timeoutMs: 300_000 });
  server.close();
  const mbps = (ms: number) => BYTES / (1024 * 1024) / (ms / 1000);
  const best = (times: number[]) => Math.min(...times);
  console.log(
    `page through the shell: best ${mbps(best(page)).toFixed(0)} MiB/s (${page.map((t) => t.toFixed(0)).join(", ")} ms)`,
  );
  console.log(
    `curl, same server:      best ${mbps(best(curl)).toFixed(0)} MiB/s (${curl.map((t) => t.toFixed(0)).join(", ")} ms)`,
  );
}

main().catch((err: unknown) => {
  console.error(err);
  process.exit(1);
});
