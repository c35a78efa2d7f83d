// The "@" menu in the real program over a work folder larger than one listing answer (5000
// entries): a file that matches the typed word is offered wherever the folder lists it.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Key } from "selenium-webdriver";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startGui, type GuiSession } from "./support/session";

let gui: GuiSession | undefined;
let work: string;

beforeAll(() => {
  // "a" holds 5,100 files, so "zeta.md" after it and the last files inside it are past the cap.
  work = mkdtempSync(join(tmpdir(), "pelmora-webkit-mentions-"));
  mkdirSync(join(work, "a"));
  for (let i = 0; i < 5100; i++) writeFileSync(join(work, "a", `f${String(i).padStart(4, "0")}.txt`), "");
  writeFileSync(join(work, "zeta.md"), "");
});

afterAll(() => {
  rmSync(work, { recursive: true, force: true });
});

afterEach(async () => {
  await gui?.close();
  gui = undefined;
});

describe("the @ menu in a folder past the listing cap", () => {
  it("offers the files that match the typed word, the first answer's and those after it", async () => {
    const now = Date.now();
    const chat = { id: "w", title: "Cartella grande", workspace: work, createdAt: now, updatedAt: now, messages: [] };
    gui = await startGui({
      files: {
        [`chats/${chat.id}.json`]: chat,
        "chats/index.json": [{ id: chat.id, title: chat.title, updatedAt: now, workspace: work }],
      },
    });
    await (await gui.find(".chat-row[data-chat=w]")).click();
    const field = await gui.find("textarea.composer-field");
    const labels = () => gui!.texts(".composer-menu .menu-label");

    await field.sendKeys("@");
    await gui.find(".composer-menu .menu-label", "a/f0000.txt");
    expect(await labels()).toHaveLength(40);

    await field.sendKeys("zeta");
    await gui.find(".composer-menu .menu-label", "zeta.md");
    expect(await labels()).toEqual(["zeta.md"]);

    for (let i = 0; i < 4; i++) await field.sendKeys(Key.BACK_SPACE);
    await field.sendKeys("f5099");
    await gui.find(".composer-menu .menu-label", "a/f5099.txt");
    expect(await labels()).toEqual(["a/f5099.txt"]);

    // A file picked for a word with text after it goes in its place, and the caret stands
    // after it at once: the next key lands there.
    await field.sendKeys(Key.chord(Key.CONTROL, "a"));
    await field.sendKeys(Key.BACK_SPACE);
    await field.sendKeys("@zeta dopo");
    for (let i = 0; i < 5; i++) await field.sendKeys(Key.ARROW_LEFT);
    await gui.find(".composer-menu .menu-label", "zeta.md");
    await field.sendKeys(Key.ENTER, "x");
    expect(await field.getAttribute("value")).toBe("@zeta.md xdopo");
  });
});
