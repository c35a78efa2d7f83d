// The chat index rebuilt by the real program, through the real file commands, from more chat
// files than one folder listing answers (5000 entries).
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, it } from "vitest";
import { buildDir, startUnderXvfb, stopGui } from "../support/gui";

it("rebuilds a missing index from every chat file, past the listing cap", async () => {
  const home = mkdtempSync(join(tmpdir(), "pelmora-index-"));
  const chats = join(home, "data", "Pelmora", "chats");
  mkdirSync(chats, { recursive: true });
  const count = 5003;
  for (let i = 0; i < count; i++) {
    writeFileSync(
      join(chats, `c${i}.json`),
      JSON.stringify({ id: `c${i}`, title: `Chat ${i}`, messages: [], createdAt: i, updatedAt: i }),
    );
  }
  const script = join(home, "probe.js");
  // The composer shows without waiting for the chat list: the probe waits for its first row,
  // which is drawn once start-up has rebuilt and stored the index.
  writeFileSync(
    script,
    `while (!document.querySelector("[data-chat]")) await new Promise((done) => setTimeout(done, 20));
    return 1;`,
  );
  const gui = startUnderXvfb(join(buildDir, "pelmora-gui-probe"), [], {
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_CONFIG_HOME: join(home, "config"),
    PELMORA_PROBE_SCRIPT: script,
    PELMORA_PROBE_TIMEOUT_MS: "90000",
  });
  try {
    await Promise.race([gui.exited, new Promise((done) => setTimeout(done, 110_000))]);
    expect(gui.stdout.join("")).toContain("PROBE-RESULT");
    const index = JSON.parse(readFileSync(join(chats, "index.json"), "utf8")) as { id: string }[];
    expect(new Set(index.map((s) => s.id)).size).toBe(count);
  } finally {
    stopGui(gui);
    rmSync(home, { recursive: true, force: true });
  }
}, 150_000);
