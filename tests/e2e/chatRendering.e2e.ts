// The message list as the engine lays it out, in the real program: a message that is one long
// unbroken run opens without freezing the page and wraps inside the list, a long chat opens at its
// end without drawing its start first, and markup in an
// answer cannot cover the chat header or take its clicks.
import { describe, expect, it } from "vitest";
import { answer, chatRecord, runInPage, userMessage } from "../support/pageProbe";

const OVERLAY = '<div class="overlay-probe" style="position:fixed;inset:0;z-index:99999;background:red">coperto</div>';

describe("the message list in the engine", () => {
  it("opens a 1.6-million-character unbroken answer at once, wrapped and copied whole", async () => {
    const size = 1_600_000;
    const chat = chatRecord("lungo", "Lungo", [userMessage("u1", "ciao"), answer("a1", "x".repeat(size))]);
    const { value } = await runInPage<{ ms: number; overflow: number; length: number }>(
      `const ms = await openChat("lungo", ".message.assistant .markdown p");
       const box = document.querySelector(".message.assistant .markdown");
       return { ms, overflow: box.scrollWidth - box.clientWidth, length: box.textContent.trim().length };`,
      { chats: [chat], timeoutMs: 120_000 },
    );
    // The page froze for minutes before; a few seconds leave room for a busy machine.
    console.log(`opened in ${Math.round(value.ms)} ms`);
    expect(value.ms).toBeLessThan(15_000);
    expect(value.overflow).toBeLessThanOrEqual(0);
    expect(value.length).toBe(size);
  }, 240_000);

  it("opens a long chat at its end, drawing none of its earlier rows on the way, then fills the view and scrolls up to its start", async () => {
    const messages = Array.from({ length: 2_000 }, (_, i) =>
      i % 2 === 0 ? userMessage(`u${i}`, `domanda ${i}`) : answer(`a${i}`, `risposta **${i}**`),
    );
    const chat = chatRecord("lunga", "Lunga", messages);
    const { value } = await runInPage<{ drawn: number[]; lastShown: boolean; filled: boolean; first: boolean }>(
      `const drawn = new Set();
       new MutationObserver((changes) => {
         for (const change of changes)
           for (const node of change.addedNodes) {
             if (!node.querySelectorAll) continue;
             const rows = [...node.querySelectorAll(".message-row")];
             if (node.classList.contains("message-row")) rows.push(node);
             for (const row of rows) drawn.add(Number(row.dataset.index));
           }
       }).observe(document.querySelector(".message-list"), { childList: true, subtree: true });
       await openChat("lunga", '.message-row[data-index="1999"]');
       await frame();
       const list = document.querySelector(".message-list").getBoundingClientRect();
       const last = document.querySelector('.message-row[data-index="1999"]').getBoundingClientRect();
       const lastShown = last.bottom <= list.bottom + 1 && last.bottom > list.top;
       const seen = [...drawn];
       // The rows above the last one come in later tasks, until they cover the list's view.
       const top = () => Math.min(...[...document.querySelectorAll(".message-row")].map((r) => r.getBoundingClientRect().top));
       let filled = false;
       for (let i = 0; i < 200 && !filled; i++) {
         filled = top() <= list.top;
         if (!filled) await frame();
       }
       // Scrolling up then draws every row it reaches, the first one too.
       const scroller = document.querySelector(".message-list");
       let first = false;
       for (let i = 0; i < 200 && !first; i++) {
         scroller.scrollTop = 0;
         await frame();
         first = !!document.querySelector('.message-row[data-index="0"] .message')?.textContent.includes("domanda 0");
       }
       return { drawn: seen, lastShown, filled, first };`,
      { chats: [chat] },
    );
    expect(value.lastShown).toBe(true);
    expect(Math.min(...value.drawn)).toBeGreaterThan(1_900);
    expect(value.filled).toBe(true);
    expect(value.first).toBe(true);
  }, 120_000);

  // The answer's own box contains what it styles; the list contains anything that gets past it.
  it.each([
    ["in an answer", ""],
    [
      "placed straight into the list",
      `document.querySelector(".message-list").insertAdjacentHTML("beforeend", ${JSON.stringify(OVERLAY)});`,
    ],
  ])(
    "keeps a fixed, full-window element %s inside the message list",
    async (_name, place) => {
      const chat = chatRecord("sopra", "Sopra", [
        userMessage("u1", "ciao"),
        answer("a1", `Ecco:\n\n${OVERLAY}\n\nfine`),
      ]);
      const { value } = await runInPage<{ covered: string[]; inList: boolean }>(
        `await openChat("sopra", ".overlay-probe");
       document.querySelectorAll(".overlay-probe").forEach((o) => o.remove());
       ${place || `document.querySelector(".message.assistant .markdown").insertAdjacentHTML("beforeend", ${JSON.stringify(OVERLAY)});`}
       await frame();
       const hit = (el) => { const r = el.getBoundingClientRect(); const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); return at && el.contains(at) ? "own" : String(at && at.outerHTML.slice(0, 60)); };
       const covered = [...document.querySelectorAll(".chat-header button, .chat-header h1, .composer-field, .sidebar .chat-row")].map(hit).filter((h) => h !== "own");
       const list = document.querySelector(".message-list").getBoundingClientRect();
       const o = document.querySelector(".overlay-probe").getBoundingClientRect();
       return { covered, inList: o.top >= list.top - 1 && o.bottom <= list.bottom + 1 && o.left >= list.left - 1 && o.right <= list.right + 1 };`,
        { chats: [chat] },
      );
      expect(value.covered).toEqual([]);
      expect(value.inList).toBe(true);
    },
    120_000,
  );
});
