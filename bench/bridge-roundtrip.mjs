// 10,000 sequential calls of a command that does nothing, timed inside the page of the
// test build of the shell; prints the median and p99 per call.
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { loadavg } from "node:os";
import { resolve } from "node:path";

const build = resolve(process.env.PELMORA_BUILD_DIR ?? "build");
const server = createServer((req, res) => {
  const body = [];
  req.on("data", (d) => body.push(d));
  req.on("end", () => {
    res.end("ok");
    const r = JSON.parse(Buffer.concat(body).toString());
    if (process.env.PELMORA_E2E_MODE === "cmd-bench") {
      console.log(
        `command output on the page: ${r.lines} lines, ${r.pageMs.toFixed(0)} ms to cmd-exit, ` +
          `to a file ${r.fileMs.toFixed(0)} ms, ratio ${(r.pageMs / r.fileMs).toFixed(2)} (target <= 1.5), ` +
          `every line in order: ${r.allDelivered}; medians of ${r.rounds} interleaved rounds, ` +
          `machine load ${loadavg()[0].toFixed(1)}`,
      );
      server.close();
      return;
    }
    console.log(
      `bridge round trip: ${r.calls} calls, mean ${r.meanMs.toFixed(3)} ms, median ${r.medianMs.toFixed(3)} ms, ` +
        `p99 ${r.p99Ms.toFixed(3)} ms (per call, over groups of 10; target median < 1 ms)`,
    );
    server.close();
  });
});
server.listen(0, "127.0.0.1", () => {
  const env = {
    ...process.env,
    PELMORA_E2E_PORT: String(server.address().port),
    PELMORA_E2E_MODE: process.env.PELMORA_E2E_MODE ?? "bench",
  };
  delete env.DISPLAY;
  const child = spawn("xvfb-run", ["-a", `${build}/pelmora-gui-e2e`], { env, stdio: "inherit" });
  const timer = setTimeout(() => {
    child.kill("SIGKILL");
    process.exit(1);
  }, 300000);
  child.on("exit", () => clearTimeout(timer));
});
