// The chat list with workspace groups of thousands of chats in the real engine: only the rows
// in view are drawn, each list keeps its place under its head while groups above open and
// close, and the open chat is in view when the list comes back.
import { Key } from "selenium-webdriver";
import { afterEach, describe, expect, it } from "vitest";
import { startGui, type GuiSession } from "./support/session";

let gui: GuiSession | undefined;

afterEach(async () => {
  await gui?.close();
  gui = undefined;
});

const BIG = 2_000;
const now = Date.now();

/** A big workspace "w1" (chats b0..b1999, newest last), a small one "w2" (s0..s2) and two free chats. */
function seed(): Record<string, unknown> {
  const files: Record<string, unknown> = {
    "spaces.json": [
      { id: "w1", name: "Grande", createdAt: now, updatedAt: now },
      { id: "w2", name: "Piccolo", createdAt: now, updatedAt: now },
    ],
  };
  const index: { id: string; title: string; spaceId?: string; updatedAt: number }[] = [];
  const add = (id: string, spaceId: string | undefined, updatedAt: number) => {
    const chat = {
      id,
      title: `Chat ${id}`,
      spaceId,
      createdAt: updatedAt,
      updatedAt,
      messages: [{ id: `u-${id}`, role: "user", content: `domanda ${id}`, createdAt: updatedAt }],
    };
    files[`chats/${id}.json`] = chat;
    index.push({ id, title: chat.title, spaceId, updatedAt });
  };
  for (let i = 0; i < BIG; i++) add(`b${i}`, "w1", now - 100_000 + i);
  for (let i = 0; i < 3; i++) add(`s${i}`, "w2", now - 200_000 + i);
  for (let i = 0; i < 2; i++) add(`f${i}`, undefined, now - 300_000 + i);
  files["chats/index.json"] = index;
  return files;
}

interface Box {
  top: number;
  bottom: number;
}

/** The row's box and the scrolling body's, or null when the row is not drawn. */
function rowBox(id: string): string {
  return `const row = document.querySelector('.chat-row[data-chat="${id}"]');
    const body = document.querySelector(".sidebar-body").getBoundingClientRect();
    if (!row) return null;
    const r = row.getBoundingClientRect();
    return { row: { top: r.top, bottom: r.bottom }, body: { top: body.top, bottom: body.bottom } };`;
}

const inView = (box: { row: Box; body: Box } | null) =>
  box !== null && box.row.top >= box.body.top - 1 && box.row.bottom <= box.body.bottom + 1;

async function toggleSidebar(session: GuiSession): Promise<void> {
  await session.driver.actions().keyDown(Key.CONTROL).sendKeys("b").keyUp(Key.CONTROL).perform();
}

describe("chat list with large workspace groups", () => {
  it("draws only the rows in view, keeps each list under its head and brings the open chat back into view", async () => {
    gui = await startGui({ files: seed() });
    await gui.find('.space-group[data-space="w1"] .chat-row');
    expect(await gui.texts('.space-group[data-space="w1"] .space-count')).toEqual([String(BIG)]);
    const drawn = await gui.run<number>(`return document.querySelectorAll(".chat-row").length`);
    expect(drawn).toBeGreaterThan(5);
    expect(drawn).toBeLessThan(100);
    // Newest first: the group starts with its newest chat.
    expect(await gui.run(`return document.querySelector('.space-group[data-space="w1"] .chat-row').dataset.chat`)).toBe(
      `b${BIG - 1}`,
    );

    // At the bottom: the big group's oldest chat sits right above the small group's head,
    // whose chats follow it, then the free chats.
    // Rows drawn for the first time are measured, so the end may move once more: scroll again.
    await gui.waitUntil(`const body = document.querySelector(".sidebar-body");
      body.scrollTop = body.scrollHeight;
      return body.scrollTop + body.clientHeight >= body.scrollHeight - 1 && document.querySelector('.chat-row[data-chat="b0"]') !== null;`);
    const layout = await gui.run<{ lastBig: Box; smallHead: Box; firstSmall: Box; firstFree: Box }>(
      `const box = (css) => { const r = document.querySelector(css).getBoundingClientRect(); return { top: r.top, bottom: r.bottom }; };
       return {
         lastBig: box('.chat-row[data-chat="b0"]'),
         smallHead: box('.space-group[data-space="w2"] .space-head'),
         firstSmall: box('.chat-row[data-chat="s2"]'),
         firstFree: box('.chat-row[data-chat="f1"]'),
       };`,
    );
    expect(layout.lastBig.bottom).toBeLessThanOrEqual(layout.smallHead.top + 1);
    expect(layout.smallHead.bottom).toBeLessThanOrEqual(layout.firstSmall.top + 1);
    expect(layout.firstSmall.top - layout.smallHead.bottom).toBeLessThan(12);
    expect(layout.firstSmall.bottom).toBeLessThanOrEqual(layout.firstFree.top + 1);
    expect(inView(await gui.run(rowBox("f0")))).toBe(true);

    // Halfway down the big group: a chat opened by keyboard (Enter on the focused row).
    await gui.run(`const body = document.querySelector(".sidebar-body"); body.scrollTop = body.scrollHeight / 2;`);
    const middle = await gui.waitUntil<string>(
      `const body = document.querySelector(".sidebar-body").getBoundingClientRect();
       const row = [...document.querySelectorAll('.space-group[data-space="w1"] .chat-row')].find((r) => {
         const b = r.getBoundingClientRect(); return b.top > body.top + 40 && b.bottom < body.bottom - 40; });
       return row?.dataset.chat;`,
    );
    await gui.run(`document.querySelector('.chat-row[data-chat="${middle}"]').focus();`);
    await gui.driver.actions().sendKeys(Key.ENTER).perform();
    await gui.find(`.chat-row.active[data-chat="${middle}"]`);
    await gui.find(".message.user", `domanda ${middle}`);

    // Closing the big group brings the small group's rows right under its head.
    await (await gui.find('.space-group[data-space="w1"] .space-head')).click();
    await gui.gone('.space-group[data-space="w1"] .chat-row');
    const closed = await gui.run<{ head: Box; row: Box }>(
      `const box = (css) => { const r = document.querySelector(css).getBoundingClientRect(); return { top: r.top, bottom: r.bottom }; };
       return { head: box('.space-group[data-space="w2"] .space-head'), row: box('.chat-row[data-chat="s2"]') };`,
    );
    expect(closed.row.top - closed.head.bottom).toBeGreaterThanOrEqual(-1);
    expect(closed.row.top - closed.head.bottom).toBeLessThan(12);

    // Opened again, and the list hidden and shown: the open chat is drawn and in view.
    await (await gui.find('.space-group[data-space="w1"] .space-head')).click();
    await gui.find('.space-group[data-space="w1"] .chat-row');
    await toggleSidebar(gui);
    await gui.gone(".sidebar");
    await toggleSidebar(gui);
    await gui.find(".sidebar");
    await gui.waitUntil(`const box = (() => { ${rowBox(middle)} })();
      return box !== null && box.row.top >= box.body.top - 1 && box.row.bottom <= box.body.bottom + 1;`);
    expect(await gui.run(`return document.querySelector(".chat-row.active")?.dataset.chat`)).toBe(middle);
  });
});
