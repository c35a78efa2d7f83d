// `yes` to the page of the test build for 10 s (every line checked): the growth of the
// program's resident memory meanwhile, and the time from cmd_kill to "cmd-exit".
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { resolve } from "node:path";

const build = resolve(process.env.PELMORA_BUILD_DIR ?? "build");
const seconds = Number(process.env.FLOOD_SECONDS ?? 10);
const rss = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "latin1"))[1]) / 1024;
const samples = [];
const server = createServer((req, res) => {
  const body = [];
  req.on("data", (d) => body.push(d));
  req.on("end", async () => {
    const r = JSON.parse(Buffer.concat(body).toString());
    if (r.phase === "ready") samples.push(rss(r.pid));
    if (r.phase === "flooding") {
      for (let i = 0; i < seconds * 10; i++) {
        await new Promise((d) => setTimeout(d, 100));
        samples.push(rss(r.pid));
      }
    }
    if (r.phase === "done") {
      const growth = Math.max(...samples) - samples[0];
      console.log(
        `yes to the page for ${seconds} s: ${r.count} lines, all "y": ${r.inOrder}; resident memory growth ` +
          `${growth.toFixed(1)} MiB (target < 50), cmd_kill to cmd-exit ${r.killToExitMs.toFixed(0)} ms (target < 1000)`,
      );
      server.close();
    }
    res.end("ok");
  });
});
server.listen(0, "127.0.0.1", () => {
  const env = { ...process.env, PELMORA_E2E_PORT: String(server.address().port), PELMORA_E2E_MODE: "yes-bench" };
  delete env.DISPLAY;
  const child = spawn("xvfb-run", ["-a", `${build}/pelmora-gui-e2e`], { env, stdio: "inherit" });
  const timer = setTimeout(() => {
    child.kill("SIGKILL");
    process.exit(1);
  }, 120000);
  child.on("exit", () => clearTimeout(timer));
});
