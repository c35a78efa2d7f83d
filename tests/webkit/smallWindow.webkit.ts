// The chat at 800×600, the smallest window the program opens with, in the real engine: the
// header stays one row, the composer's bar one row, and the starter cards lie whole above the
// composer.
import { describe, expect, it } from "vitest";
import { sessionPerTest } from "./support/perTest";

const each = sessionPerTest();
const now = Date.now();

/** The distinct tops of the children of `css` (rounded), and whether `css` is wider than it shows. */
const ROWS = `
  const box = document.querySelector(arguments[0]);
  const tops = new Set();
  for (const child of box.querySelectorAll(arguments[1])) {
    const r = child.getBoundingClientRect();
    if (r.width > 0) tops.add(Math.round(r.top + r.height / 2));
  }
  const outside = [...box.querySelectorAll(arguments[1])].filter((c) => c.getBoundingClientRect().right > box.getBoundingClientRect().right + 0.5).map((c) => c.className + " " + c.getBoundingClientRect().right + " > " + box.getBoundingClientRect().right);
  return { rows: tops.size, outside };`;

describe("a window of 800×600", () => {
  it("keeps the header and the composer's bar on one row each, under the starter cards", async () => {
    const title = "Una chat con un titolo abbastanza lungo da non starci";
    const gui = await each.start({
      files: {
        "config.json": each.config(),
        "chats/index.json": [{ id: "c1", title, updatedAt: now, workspace: "/tmp" }],
        "chats/c1.json": {
          id: "c1",
          title,
          workspace: "/tmp",
          createdAt: now,
          updatedAt: now,
          messages: [
            { id: "u1", role: "user", content: "Ciao", createdAt: now },
            { id: "a1", role: "assistant", content: "Ciao a te", createdAt: now, endedAt: now },
          ],
        },
      },
    });
    await gui.driver.manage().window().setRect({ width: 800, height: 600 });
    await gui.waitUntil("return window.innerWidth === 800 && window.innerHeight === 600;");

    // A new chat: the starter cards, whole, above the composer.
    await gui.find(".chat-page .suggestion");
    await gui.waitUntil(`return document.querySelector(".control-bar .send-button") !== null;`);
    expect(await gui.run(ROWS, ".chat-page .control-bar", ":scope > :not(input, .spacer, .separator)")).toEqual({
      rows: 1,
      outside: [],
    });
    const cards = await gui.run<{ covered: string[] }>(
      `const list = document.querySelector(".chat-page .message-list").getBoundingClientRect();
       const composer = document.querySelector(".chat-page .composer").getBoundingClientRect();
       return { covered: [...document.querySelectorAll(".chat-page .suggestion")]
         .filter((c) => { const r = c.getBoundingClientRect(); return r.bottom > Math.min(list.bottom, composer.top) || r.top < list.top; })
         .map((c) => c.innerText.split("\\n")[0]) };`,
    );
    expect(cards.covered).toEqual([]);
    expect(await gui.run(ROWS, ".chat-page .chat-header", ":scope > *, .chat-pills > *")).toEqual({
      rows: 1,
      outside: [],
    });

    // A chat with a folder, Go Live and a long title: still one row.
    await (await gui.find(".chat-row[data-chat=c1]")).click();
    await gui.find(".chat-page .chat-pills .pill-name", "tmp");
    expect(await gui.run(ROWS, ".chat-page .chat-header", ":scope > *, .chat-pills > *")).toEqual({
      rows: 1,
      outside: [],
    });
    expect(await gui.run(ROWS, ".chat-page .control-bar", ":scope > :not(input, .spacer, .separator)")).toEqual({
      rows: 1,
      outside: [],
    });
    await gui.screenshot("small-window-chat-800x600");
  });
});
