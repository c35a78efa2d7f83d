// MCP servers that send far more than one message may hold, in the real program: a 200 MB tool
// list over HTTP as one JSON body, a 400 MB event of an answer's stream, and a local server's
// line just past the bound are each refused as they come, with an error naming the server (a
// local server's by the shell, which holds its lines to the same bound); a local server's list
// just within the bound is taken. Meanwhile the page's thread is never held (the heartbeat of
// support/pageTasks.ts) and the web process does not grow by the hundreds of megabytes it would
// take to read those answers whole.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it } from "vitest";
import { startFakeMcpHttp, type FakeMcpHttp } from "../support/fake-mcp-http";
import { MCP_MESSAGE_BYTES } from "../../web/mcp/mcpMessage";
import { messages } from "../../web/texts/index";
import { describeReport, watchPageTasks, webProcesses, type TaskReport } from "./support/pageTasks";
import { sessionPerTest } from "./support/perTest";
import type { GuiSession } from "./support/session";

/** As in longTasks.webkit.ts: a freeze in `make test`, the 100 ms target in `make bench`. */
const LONGEST_TASK_MS = Number(process.env.PELMORA_PAGE_TASK_LIMIT_MS ?? 2000);
const TRIES = 3;
const MiB = 1024 * 1024;
/** What the web process may grow by while it refuses them: a few messages' worth, not the answers. */
const GROWTH_MB = 300;

const fakeServer = fileURLToPath(new URL("../support/fake-mcp-server.mjs", import.meta.url));
const each = sessionPerTest();
let servers: FakeMcpHttp[] = [];

afterEach(async () => {
  await Promise.all(servers.map((server) => server.close()));
  servers = [];
});

/** A local server whose tool list is one line of about `bytes` bytes. */
function localServer(bytes: number) {
  return { command: process.execPath, args: [fakeServer], env: { FAKE_MCP_TOOLS_BYTES: String(bytes) } };
}

/** Peak and present resident memory of the web process, in MB. */
function webMemory(gui: GuiSession): { peak: number; now: number } {
  const [pid] = webProcesses(gui);
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kb = (key: string) => Number(new RegExp(`^${key}:\\s+(\\d+)`, "m").exec(status)?.[1] ?? 0);
  return { peak: kb("VmHWM") / 1024, now: kb("VmRSS") / 1024 };
}

/** Starts the server from its card on the MCP page and waits until the card shows how it went. */
async function startFromCard(gui: GuiSession, name: string): Promise<void> {
  const card = `[...document.querySelectorAll(".card")].find((c) => c.querySelector("strong")?.textContent === ${JSON.stringify(name)})`;
  await gui.run(`${card}.querySelector("button.small").click();`);
  await gui.waitUntil(`return ${card}.querySelector(".status-ready, .status-error") !== null;`, 120_000);
}

const cardError = (gui: GuiSession, name: string) =>
  gui.run<string | null>(
    `const card = [...document.querySelectorAll(".card")].find((c) => c.querySelector("strong")?.textContent === arguments[0]);
     return card.querySelector(".error")?.textContent ?? null;`,
    name,
  );

describe("MCP messages past their bound", () => {
  it("are refused as they come, the page's thread free and its memory flat", async () => {
    const scenario = async (): Promise<{ report: TaskReport; grew: number }> => {
      const json = await startFakeMcpHttp({ largeTools: { bytes: 200 * MiB, as: "json" } });
      const event = await startFakeMcpHttp({ largeTools: { bytes: 400 * MiB, as: "sse" } });
      servers.push(json, event);
      const mcpServers = {
        "lista-enorme": { url: json.url },
        "evento-enorme": { url: event.url },
        "locale-oltre": localServer(MCP_MESSAGE_BYTES + 1024),
        "locale-entro": localServer(MCP_MESSAGE_BYTES - 1024),
      };
      const gui = await each.start({ files: { "config.json": each.config({ mcpServers }) } });
      await gui.rail(messages.nav.mcp);
      await gui.find(".card strong", "locale-entro");
      await new Promise((resolve) => setTimeout(resolve, 1000));
      const before = webMemory(gui);
      const watch = await watchPageTasks(gui);
      const windows: [string, number, number][] = [];
      let report: TaskReport;
      try {
        for (const name of Object.keys(mcpServers)) {
          const start = Date.now();
          await startFromCard(gui, name);
          windows.push([name, start, Date.now()]);
        }
      } finally {
        report = await watch.stop();
      }
      const grew = webMemory(gui).peak - before.now;
      for (const [name, from, to] of windows) {
        const own = report.stretches.filter((s) => s.start < to && s.start + s.wall > from).map((s) => s.own);
        console.log(`${name}: longest page task ${Math.round(Math.max(0, ...own))} ms`);
      }

      const tooLarge = (name: string) => messages.limits.mcpTooLarge(name, MCP_MESSAGE_BYTES / MiB);
      expect(await cardError(gui, "lista-enorme")).toBe(tooLarge("lista-enorme"));
      expect(await cardError(gui, "evento-enorme")).toBe(tooLarge("evento-enorme"));
      expect(await cardError(gui, "locale-oltre")).toContain(`oltre ${MCP_MESSAGE_BYTES / MiB} MiB`);
      expect(await cardError(gui, "locale-entro")).toBeNull();
      return { report, grew };
    };

    let best = await scenario();
    console.log(
      `${describeReport("MCP messages past the bound", best.report)}; web process grew ${Math.round(best.grew)} MB`,
    );
    for (let run = 2; run <= TRIES && best.report.longest.own >= LONGEST_TASK_MS; run++) {
      const again = await scenario();
      console.log(describeReport(`MCP messages past the bound, run ${run}`, again.report));
      if (again.report.longest.own < best.report.longest.own) best = again;
    }
    expect(Math.round(best.report.longest.own), "the page's longest task").toBeLessThan(LONGEST_TASK_MS);
    expect(Math.round(best.grew), "MB the web process grew by").toBeLessThan(GROWTH_MB);
  }, 600_000);
});
