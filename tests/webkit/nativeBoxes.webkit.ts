// The page's alert and confirm are the desktop's own message boxes over the window, in Italian,
// answered with real clicks, in the real program.
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { sessionPerTest } from "./support/perTest";
import type { GuiSession } from "./support/session";
import { xClickAt, xScreenshot } from "./support/xPointer";

const each = sessionPerTest();
let scratch: string;

beforeEach(() => {
  scratch = mkdtempSync(join(tmpdir(), "pelmora-webkit-boxes-"));
});

afterEach(() => {
  rmSync(scratch, { recursive: true, force: true });
});

interface Box {
  kind: string;
  title: string;
  message: string;
  buttons: { label: string; x: number; y: number; width: number; height: number }[];
}

/** The native boxes shown so far, once there are `count`. */
async function boxes(log: string, count: number): Promise<Box[]> {
  let shown: Box[] = [];
  await expect
    .poll(
      () => {
        shown = existsSync(log)
          ? readFileSync(log, "utf8")
              .split("\n")
              .filter(Boolean)
              .map((l) => JSON.parse(l) as Box)
          : [];
        return shown.length;
      },
      { timeout: 15_000 },
    )
    .toBeGreaterThanOrEqual(count);
  return shown;
}

function press(gui: GuiSession, box: Box, label: string): void {
  const button = box.buttons.find((b) => b.label === label);
  if (!button) throw new Error(`no «${label}» in ${JSON.stringify(box)}`);
  xClickAt(gui, button.x + Math.round(button.width / 2), button.y + Math.round(button.height / 2));
}

describe("the page's alert and confirm", () => {
  it("are the desktop's message boxes, in Italian, and answer what was clicked", async () => {
    const log = join(scratch, "boxes.jsonl");
    const gui = await each.start({ files: { "config.json": each.config() }, env: { PELMORA_TEST_DIALOG_LOG: log } });
    // Asked from a task of the page's own: the page waits for the answer, WebDriver does not
    // (and is asked nothing while a box is open: it would answer the box itself).
    const ask = (call: string) =>
      gui.run(`window.__answer = "waiting"; setTimeout(() => { window.__answer = ${call}; }, 0);`);

    await ask(`confirm("Procedere con la prova?")`);
    let shown = await boxes(log, 1);
    expect(shown[0]).toMatchObject({ kind: "confirm", title: "Pelmora", message: "Procedere con la prova?" });
    expect(shown[0]!.buttons.map((b) => b.label)).toEqual(["Annulla", "OK"]);
    xScreenshot(gui, "native-confirm");
    press(gui, shown[0]!, "OK");
    await gui.waitUntil(`return window.__answer === true;`);

    await ask(`confirm("E questa?")`);
    shown = await boxes(log, 2);
    press(gui, shown[1]!, "Annulla");
    await gui.waitUntil(`return window.__answer === false;`);

    await ask(`(alert("Solo un avviso"), "chiuso")`);
    shown = await boxes(log, 3);
    expect(shown[2]).toMatchObject({ kind: "alert", title: "Pelmora", message: "Solo un avviso" });
    expect(shown[2]!.buttons.map((b) => b.label)).toEqual(["OK"]);
    press(gui, shown[2]!, "OK");
    await gui.waitUntil(`return window.__answer === "chiuso";`);
    // Nothing drawn inside the page meanwhile, and the page goes on.
    expect(await gui.run(`return document.querySelector(".app-shell") !== null`)).toBe(true);
  });
});
