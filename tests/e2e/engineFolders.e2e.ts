// The web engine's own folders lie in Pelmora's private cache folder, never in the current
// folder (the person's project), also when the cache folder's name is not UTF-8 (which the
// engine cannot take: it then keeps its data in memory).
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import { textReply, type FakeOpenAI } from "../fake-openai";
import { buildDir } from "../support/gui";
import { startProviderHome, type ProviderHome } from "../support/providerHome";
import { endXvfbGroup } from "../support/xvfbGroup";

let provider: ProviderHome;
let fake: FakeOpenAI;
let env: NodeJS.ProcessEnv;
let home: string;
let data: string;

beforeAll(async () => {
  provider = await startProviderHome(["DISPLAY", "WAYLAND_DISPLAY"]);
  ({ fake, env, home, data } = provider);
  // Environment values are UTF-8 here: the shell gives the cache folder its 0xFF byte.
  writeFileSync(
    join(home, "start.sh"),
    [
      'if [ "$CACHE" = latin1 ]; then export XDG_CACHE_HOME="$HOME/cache-$(printf "\\377")"; fi',
      'cd "$WORK" && exec "$@"',
    ].join("\n"),
  );
});

afterAll(() => provider?.close());

/** Runs `program args` in a fresh work folder under a private display; ends it once `done` holds. */
async function runIn(cache: string, program: string[], done: () => boolean): Promise<string> {
  const work = mkdtempSync(join(home, "work-"));
  const child = spawn("xvfb-run", ["-a", "sh", join(home, "start.sh"), ...program], {
    env: { ...env, WORK: work, CACHE: cache },
    stdio: "ignore",
    detached: true,
  });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const until = Date.now() + 90_000;
  while (!done() && child.exitCode === null && Date.now() < until) await new Promise((r) => setTimeout(r, 200));
  // Time for the engine's own processes to set up their storage once the page is there.
  await new Promise((r) => setTimeout(r, 3000));
  endXvfbGroup(child.pid);
  await exited;
  return work;
}

it.each([
  ["utf8", "the window"],
  ["latin1", "the window"],
  ["latin1", "a pelmora run"],
])(
  "with a %s cache folder, %s leaves the current folder alone",
  async (cache, what) => {
    const window = what === "the window";
    rmSync(join(data, "chats"), { recursive: true, force: true });
    fake.reply("/chat/completions", textReply(["Fatto."]));
    const work = await runIn(
      cache,
      window ? [join(buildDir, "pelmora-gui")] : [join(buildDir, "pelmora"), "run", "Ciao"],
      // The page has started once it has written the chat index.
      () => existsSync(join(data, "chats", "index.json")),
    );
    expect(readdirSync(work)).toEqual([]);
    expect(existsSync(join(env.XDG_CACHE_HOME!, "pelmora-gui"))).toBe(false);
    expect(existsSync(join(env.XDG_DATA_HOME!, "pelmora-gui"))).toBe(false);
    if (cache === "utf8") expect(readdirSync(join(env.XDG_CACHE_HOME!, "it.pelmora.app", "window"))).not.toEqual([]);
  },
  120_000,
);
