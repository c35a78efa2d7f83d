// The keyboard in the real engine: a chat deleted from the list without a pointer, Tab kept
// inside the modal dialogs (approval and confirmation), Escape answering a confirmation.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Key } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { chunk, streamReply, textReply } from "../fake-openai";
import { menuEditChat } from "./support/fixtures";
import { sessionPerTest } from "./support/perTest";
import type { GuiSession } from "./support/session";

const each = sessionPerTest();
let work: string;

beforeAll(() => {
  work = mkdtempSync(join(tmpdir(), "pelmora-webkit-work-"));
});

afterAll(async () => {
  rmSync(work, { recursive: true, force: true });
});

function chatFiles(
  chat: Record<string, unknown> & { id: string; title: string; updatedAt: number },
): Record<string, unknown> {
  return {
    "config.json": each.config(),
    [`chats/${chat.id}.json`]: chat,
    "chats/index.json": [{ id: chat.id, title: chat.title, updatedAt: chat.updatedAt, workspace: chat.workspace }],
  };
}

function toolCall(name: string, args: unknown) {
  return streamReply([
    `data: ${JSON.stringify(chunk({ tool_calls: [{ index: 0, id: "call_1", type: "function", function: { name, arguments: JSON.stringify(args) } }] }))}\n\n`,
    `data: ${JSON.stringify(chunk({}, "tool_calls"))}\n\n`,
    "data: [DONE]\n\n",
  ]);
}

/** Presses Tab `count` times (Shift+Tab when `back`), noting after each press whether focus stayed inside `css`. */
async function tabInside(gui: GuiSession, css: string, count: number, back = false): Promise<string[]> {
  const outside: string[] = [];
  for (let i = 0; i < count; i++) {
    const press = gui.driver.actions();
    if (back) await press.keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
    else await press.sendKeys(Key.TAB).perform();
    const inside = await gui.run<boolean>(
      `return document.querySelector(arguments[0])?.contains(document.activeElement) ?? false;`,
      css,
    );
    if (!inside) outside.push(await gui.focused());
  }
  return outside;
}

const now = Date.now();

describe("chat list by keyboard", () => {
  it("reaches a chat's delete button with Tab and deletes the chat by holding Enter", async () => {
    const chat = {
      id: "a",
      title: "Da eliminare",
      createdAt: now,
      updatedAt: now,
      messages: [{ id: "u", role: "user", content: "ciao", createdAt: now }],
    };
    const gui = await each.start({ files: chatFiles(chat) });
    await gui.find(".chat-row[data-chat=a]");
    await gui.run(`document.querySelector(".chat-row[data-chat=a]").focus();`);
    await gui.driver.actions().sendKeys(Key.TAB).perform();
    expect(await gui.focused()).toContain("Tieni premuto per eliminare la chat");
    expect(await gui.run(`return getComputedStyle(document.activeElement).visibility`)).toBe("visible");
    expect(await gui.run(`return Number(getComputedStyle(document.activeElement).opacity)`)).toBeGreaterThan(0);

    await gui.driver.actions().keyDown(Key.ENTER).pause(1_800).keyUp(Key.ENTER).perform();
    await gui.gone(".chat-row[data-chat=a]");
    expect(gui.readText("chats/a.json")).toBeNull();
  });
});

describe("modal dialogs keep the focus", () => {
  it("an approval: Tab and Shift+Tab stay inside; the new file's badge is styled; approving writes the file", async () => {
    each.fake.reply(
      "/chat/completions",
      toolCall("write_file", { path: "saluto.txt", content: "ciao\n" }),
      textReply(["Fatto."]),
    );
    const chat = { id: "w", title: "Con cartella", workspace: work, createdAt: now, updatedAt: now, messages: [] };
    const gui = await each.start({ files: chatFiles(chat) });
    await (await gui.find(".chat-row[data-chat=w]")).click();
    await (await gui.find("textarea.composer-field")).sendKeys("Scrivi il saluto", Key.ENTER);
    const dialog = await gui.find(".approval-dialog");
    expect(await gui.texts(".approval-dialog h2")).toEqual(["Approvare questa modifica?"]);

    // "saluto.txt" and its badge are apart, the badge drawn as a badge.
    const look = await gui.run<{ gap: number; radius: string; padding: string }>(
      `const badge = document.querySelector(".approval-dialog .badge");
       const path = badge.previousElementSibling;
       const style = getComputedStyle(badge);
       return { gap: badge.getBoundingClientRect().left - path.getBoundingClientRect().right, radius: style.borderTopLeftRadius, padding: style.paddingLeft };`,
    );
    expect(await gui.texts(".approval-dialog .badge")).toEqual(["Nuovo file"]);
    expect(look.gap).toBeGreaterThanOrEqual(4);
    expect(look.radius).not.toBe("0px");
    expect(look.padding).not.toBe("0px");
    await gui.screenshot("webkit-approval");

    expect(await tabInside(gui, ".approval-dialog", 12)).toEqual([]);
    expect(await tabInside(gui, ".approval-dialog", 12, true)).toEqual([]);
    await (await gui.button("Approva", ".approval-dialog")).click();
    await gui.find(".message.assistant", "Fatto.");
    expect(dialog).toBeDefined();
    const { readFileSync } = await import("node:fs");
    expect(readFileSync(join(work, "saluto.txt"), "utf8")).toBe("ciao\n");
  });

  it("a confirmation: Tab stays inside, Escape answers no", async () => {
    const chat = menuEditChat(work, { title: "Sistema il sito", answer: "Menu aggiornato.", updatedAt: now });
    const gui = await each.start({ files: chatFiles(chat) });
    await (await gui.find(".chat-row[data-chat=c1]")).click();
    await (await gui.find(".turn-summary-toggle")).click();
    await gui.click("Annulla", ".turn-summary");
    await gui.find("[role=alertdialog]");
    expect(await tabInside(gui, "[role=alertdialog]", 6)).toEqual([]);
    expect(await tabInside(gui, "[role=alertdialog]", 6, true)).toEqual([]);
    await gui.driver.actions().sendKeys(Key.ESCAPE).perform();
    await gui.gone("[role=alertdialog]");
    expect(gui.readData<{ changes: unknown[] }>("chats/c1.json")?.changes).toHaveLength(1);
  });
});
