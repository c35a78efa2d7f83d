// The composer's "@" menu in the real program (pelmora-gui under Xvfb) over work folders of 10,
// 10,000 and 100,000 files: the time from typing "@" to the first items, from typing the name
// of the folder's last file (past every listing answer's cap) to that file offered, and a
// keystroke once the whole folder was read. Each figure is set beside the 10-file folder's,
// taken in the same run.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { answer, chatRecord, runInPage, userMessage } from "../tests/support/pageProbe";
import { machineLoad, median, verdict } from "./support";

const SIZES = [10, 10_000, 100_000];
/** Pages per size, the sizes taking turns in an order that alternates, after a round not counted. */
const RUNS = Number(process.env.MENTION_RUNS ?? 5);
const LAST = "zz-ultimo.md";

/** A work folder of `count` files in ten sub-folders, and one file whose name sorts last. */
function plantFolder(count: number): string {
  const root = mkdtempSync(join(tmpdir(), "pelmora-mentions-"));
  for (let d = 0; d < 10; d++) {
    const dir = join(root, `d${d}`);
    mkdirSync(dir);
    for (let i = d; i < count; i += 10) writeFileSync(join(dir, `file${String(i).padStart(6, "0")}.txt`), "");
  }
  writeFileSync(join(root, LAST), "");
  return root;
}

// Each time runs from the input until the frame that draws the menu's answer has been drawn: the
// change is seen in the task that makes it, then the next animation frame and the rendering after it.
const SCRIPT = `
  await openChat("m");
  const field = document.querySelector(".composer-field");
  field.focus();
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
  const labels = () => [...document.querySelectorAll(".composer-menu .menu-label")].map((e) => e.textContent);
  const type = (text) => {
    setter.call(field, text);
    field.setSelectionRange(text.length, text.length);
    field.dispatchEvent(new InputEvent("input", { bubbles: true, data: text.at(-1), inputType: "insertText" }));
  };
  const drawn = () =>
    new Promise((done) =>
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = done;
        channel.port2.postMessage(0);
      }),
    );
  const timed = async (text, test) => {
    await frame();
    const start = performance.now();
    const shown = whenShown(test, 120000);
    type(text);
    await shown;
    await drawn();
    return performance.now() - start;
  };
  const first = await timed("@", () => labels().length > 0);
  const last = await timed("@${LAST}", () => labels()[0] === "${LAST}");
  const keys = [];
  for (let k = 0; k < 11; k++) {
    const folder = "d" + (k % 10) + "/";
    keys.push(await timed("@" + folder + "file", () => (labels()[0] ?? "").startsWith(folder)));
  }
  return { first, last, keys };`;

interface Figures {
  first: number;
  last: number;
  key: number;
}

async function measure(folder: string): Promise<Figures> {
  const chat = {
    ...chatRecord("m", "Menzioni", [userMessage("u1", "ciao"), answer("a1", "ciao")], 1_800_000_000_000),
    workspace: folder,
  };
  const { value } = await runInPage<{ first: number; last: number; keys: number[] }>(SCRIPT, {
    chats: [chat],
    files: { "chats/index.json": [{ id: chat.id, title: chat.title, updatedAt: chat.updatedAt, workspace: folder }] },
    timeoutMs: 180_000,
  });
  return { first: value.first, last: value.last, key: median(value.keys) };
}

async function main() {
  console.log(
    `the @ menu in a work folder of N files; medians of ${RUNS} pages per size, taking turns, after a round not counted; ${machineLoad()}`,
  );
  const folders = new Map(SIZES.map((size) => [size, plantFolder(size)]));
  try {
    for (const size of SIZES) await measure(folders.get(size)!);
    const runs = new Map<number, Figures[]>(SIZES.map((size) => [size, []]));
    for (let run = 0; run < RUNS; run++)
      for (const size of run % 2 === 0 ? SIZES : [...SIZES].reverse())
        runs.get(size)!.push(await measure(folders.get(size)!));
    const figures = new Map<number, Figures>();
    for (const size of SIZES) {
      const of = (key: keyof Figures) => median(runs.get(size)!.map((r) => r[key]));
      const f = { first: of("first"), last: of("last"), key: of("key") };
      figures.set(size, f);
      const each = (key: keyof Figures) =>
        runs
          .get(size)!
          .map((r) => r[key].toFixed(0))
          .join("/");
      console.log(
        `  ${String(size).padStart(7)} files: first items ${f.first.toFixed(0)} ms (${each("first")}), last file offered ${f.last.toFixed(0)} ms (${each("last")}), keystroke ${f.key.toFixed(1)} ms (${each("key")})`,
      );
    }
    const small = figures.get(SIZES[0])!;
    for (const size of SIZES.slice(1)) {
      const f = figures.get(size)!;
      const key = f.key / small.key;
      const last = f.last / small.last;
      console.log(
        `  ${size} against ${SIZES[0]}: keystroke ${key.toFixed(2)}x (target <= 1.2x: ${verdict(key, 1.2)}), last file offered ${last.toFixed(2)}x (target <= 3x: ${verdict(last, 3)}), first items ${(f.first / small.first).toFixed(2)}x`,
      );
    }
    console.log(`  ${machineLoad()}`);
  } finally {
    for (const folder of folders.values()) rmSync(folder, { recursive: true, force: true });
  }
}

await main();
