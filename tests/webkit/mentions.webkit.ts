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

describe("the @ menu shows every character of a name", () => {
  let looks: string;

  beforeAll(() => {
    // Names that read alike when what draws nothing or turns the text around is drawn raw.
    looks = mkdtempSync(join(tmpdir(), "pelmora-webkit-mentions-looks-"));
    for (const name of [
      "fattura.txt",
      "fattura\u200b.txt",
      "fattura-\u202egnp.sh",
      `fattura${"\u2800".repeat(40)}.txt`,
    ])
      writeFileSync(join(looks, name), "");
  });

  afterAll(() => {
    rmSync(looks, { recursive: true, force: true });
  });

  it("marks the characters that draw nothing or turn the text around, so no two names read alike", async () => {
    const now = Date.now();
    const chat = { id: "l", title: "Fatture", workspace: looks, createdAt: now, updatedAt: now, messages: [] };
    gui = await startGui({
      files: {
        [`chats/${chat.id}.json`]: chat,
        "chats/index.json": [{ id: chat.id, title: chat.title, updatedAt: now, workspace: looks }],
      },
    });
    await (await gui.find(".chat-row[data-chat=l]")).click();
    await (await gui.find("textarea.composer-field")).sendKeys("@fattura");
    await gui.waitUntil(`return document.querySelectorAll(".composer-menu .menu-label").length === 4;`);
    const labels = await gui.run<{ text: string; raw: boolean; width: number }[]>(
      `return [...document.querySelectorAll(".composer-menu .menu-label")].map((e) => ({
         text: e.innerText, raw: /[\\u200b\\u202e\\u2800]/.test(e.textContent), width: e.getBoundingClientRect().width }));`,
    );
    await gui.screenshot("mention-menu-look-alikes");
    expect(labels.map((l) => l.text).sort()).toEqual(
      ["fattura-⟨U+202E⟩gnp.sh", "fattura.txt", "fattura⟨40 × U+2800⟩.txt", "fattura⟨U+200B⟩.txt"].sort(),
    );
    expect(labels.filter((l) => l.raw)).toEqual([]);
    // Each name takes its own room: none is drawn as wide as another.
    expect(new Set(labels.map((l) => Math.round(l.width))).size).toBe(4);
  });
});
