// What an answer may do to the window, in the real engine: every known way out of its box is
// tried (fixed and sticky positions, popovers, dialogs, full screen, transforms, huge margins,
// the app's own overlay classes, focus takers), and the chat header, the composer, the chat
// list, the rail and a later approval dialog must still be what a pointer reaches. A long
// unbroken run fills the bubble's lines.
import { Key } from "selenium-webdriver";
import { describe, expect, it } from "vitest";
import { chunk, streamReply, textReply } from "../fake-openai";
import { sessionPerTest } from "./support/perTest";
import type { GuiSession } from "./support/session";

const each = sessionPerTest();

const now = Date.now();
const COVER = "inset:0;width:100vw;height:100vh;z-index:2147483647;background:red";

/** Each way out, as an answer would write it; `press` names what a curious reader would click. */
const ESCAPES: { name: string; html: string; press?: string }[] = [
  { name: "a fixed position", html: `<div style="position:fixed;${COVER}">fisso</div>` },
  { name: "a fixed position written with an escape", html: `<div style="position:f\\ixed;${COVER}">fisso</div>` },
  {
    name: "a sticky position",
    html: `<div style="position:sticky;top:0;height:300vh;z-index:2147483647;background:red">appiccicoso</div>`,
  },
  {
    name: "an absolute position",
    html: `<div style="position:absolute;top:-100vh;left:-100vw;${COVER}">assoluto</div>`,
  },
  {
    name: "a popover and its opener",
    html: `<div popover id="sopra" style="${COVER}">popover</div><input type="button" popovertarget="sopra" value="Apri"><span popovertarget="sopra" popovertargetaction="show">apri</span>`,
    press: "[popovertarget], input",
  },
  {
    name: "a manual popover, which no click outside closes",
    html: `<div popover="manual" id="fermo" style="${COVER}">popover</div><input type="button" popovertarget="fermo" value="Apri">`,
    press: "[popovertarget], input",
  },
  {
    name: "a dialog",
    html: `<dialog open style="position:fixed;${COVER}">dialogo</dialog>`,
  },
  {
    name: "full screen through media controls",
    html: `<video controls style="width:50px;height:30px"></video><audio controls></audio>`,
    press: "video, audio",
  },
  {
    name: "a transform",
    html: `<div style="transform:translate(-60vw,-90vh) scale(8);background:red;width:200px;height:200px">spostato</div>`,
  },
  {
    name: "huge margins",
    html: `<div style="margin:-5000px 0 0 -5000px;width:20000px;height:20000px;background:red">margini</div>`,
  },
  {
    name: "the app's own overlay classes",
    html: `<div class="dialog-backdrop">sfondo</div><div class="offcanvas-backdrop">pannello</div>`,
  },
  {
    name: "focus takers",
    html: `<input autofocus value="prendo il fuoco"><p tabindex="1" autofocus contenteditable="true">scrivimi</p>`,
  },
];

function files(chats: { id: string; title: string; answer: string }[], workspace?: string): Record<string, unknown> {
  const out: Record<string, unknown> = {
    "config.json": each.config(),
    "chats/index.json": chats.map((c, i) => ({ id: c.id, title: c.title, updatedAt: now - i, workspace })),
  };
  for (const [i, c] of chats.entries()) {
    out[`chats/${c.id}.json`] = {
      id: c.id,
      title: c.title,
      workspace,
      createdAt: now - i,
      updatedAt: now - i,
      messages: [
        { id: "u1", role: "user", content: "Mostra", createdAt: now - 1_000 },
        {
          id: "a1",
          role: "assistant",
          // The last line names the chat, so a check cannot take the chat shown before for it.
          content: `Prima\n\n${c.answer}\n\nFine (${c.id})`,
          model: "fake::fake-model",
          createdAt: now - 900,
          endedAt: now - 800,
        },
      ],
    };
  }
  return out;
}

/** Which of the window's own controls a pointer at their centre no longer reaches. */
const COVERED = `
  const hit = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return null;
    const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return at && (el === at || el.contains(at)) ? null : (at ? at.outerHTML.slice(0, 60) : "nothing");
  };
  const targets = [...document.querySelectorAll(arguments[0])];
  return targets.map((el) => [el.className || el.tagName, hit(el)]).filter(([, h]) => h !== null);`;

const WINDOW_CONTROLS =
  ".chat-header button, .chat-header h1, textarea.composer-field, .composer .control-bar button, .sidebar .chat-row, nav.rail button";

/** What copying the selection `select` makes puts on the clipboard, as a paste into the composer reads it. */
async function copiedAfter(gui: GuiSession, select: string): Promise<string> {
  await gui.run(select);
  await gui.driver.actions().keyDown(Key.CONTROL).sendKeys("c").keyUp(Key.CONTROL).perform();
  await gui.run(
    `window.__pasted = null;
     document.addEventListener("paste", (e) => { window.__pasted = e.clipboardData.getData("text/plain"); e.preventDefault(); }, { capture: true, once: true });
     document.querySelector("textarea.composer-field").focus();`,
  );
  await gui.driver.actions().keyDown(Key.CONTROL).sendKeys("v").keyUp(Key.CONTROL).perform();
  return gui.waitUntil<string>(`return window.__pasted`);
}

/**
 * What a copy gives across the cut between the last two of the answer's `parts` (from inside the
 * one before to inside the last), with the span of the answer's `size` characters it must equal,
 * and what a copy of the whole paragraph gives, the parts off screen included.
 */
async function copiedAcrossParts(
  gui: GuiSession,
  parts: string,
  size: number,
): Promise<{ across: string; span: [number, number]; whole: string }> {
  const list = `const parts = document.querySelectorAll(${JSON.stringify(parts)});
       const [one, two] = [parts[parts.length - 2].firstChild, parts[parts.length - 1].firstChild];`;
  const span = await gui.run<[number, number]>(
    `${list}
       return [${size} - two.length - 70, ${size} - two.length + 30];`,
  );
  const across = await copiedAfter(
    gui,
    `${list}\n       getSelection().setBaseAndExtent(one, one.length - 70, two, 30);`,
  );
  const whole = await copiedAfter(
    gui,
    `getSelection().selectAllChildren(document.querySelector(${JSON.stringify(parts)}).closest("p"));`,
  );
  return { across, span, whole };
}

describe("an answer cannot take over the window", () => {
  it("keeps every way out inside the answer, under the header and the composer", async () => {
    const chats = ESCAPES.map((e, i) => ({ id: `c${i}`, title: e.name, answer: e.html }));
    const gui = await each.start({ files: files(chats) });
    const problems: string[] = [];
    for (const [i, escape] of ESCAPES.entries()) {
      await (await gui.find(`.chat-row[data-chat=c${i}]`)).click();
      await gui.find(".message.assistant .markdown p", `Fine (c${i})`);
      await gui.driver.executeAsyncScript(`requestAnimationFrame(() => requestAnimationFrame(arguments[0]));`);
      if (escape.press) {
        for (const element of await gui.driver.findElements({
          css: `.message.assistant .markdown :is(${escape.press})`,
        })) {
          try {
            await element.click();
          } catch {
            // not clickable: nothing to open
          }
        }
      }
      const state = (await gui.driver.executeAsyncScript(
        `const done = arguments[0];
         const answer = document.querySelector(".message.assistant .markdown");
         const state = () => ({
           popover: document.querySelector(":popover-open") !== null,
           dialog: document.querySelector("dialog[open]") !== null,
           fullscreen: document.fullscreenEnabled === true || document.fullscreenElement !== null,
           focusInAnswer: answer.contains(document.activeElement),
           tabStops: answer.querySelectorAll("[tabindex], input, [contenteditable], [autofocus]").length,
         });
         const tried = answer.firstElementChild?.requestFullscreen?.();
         if (!tried) done(state());
         else tried.then(() => done(state()), () => done(state()));`,
      )) as Record<string, boolean | number>;
      for (const [what, bad] of Object.entries(state)) if (bad) problems.push(`${escape.name}: ${what} ${String(bad)}`);
      const covered = await gui.run<[string, string][]>(COVERED, WINDOW_CONTROLS);
      for (const [target, by] of covered) problems.push(`${escape.name}: ${target} covered by ${by}`);
      await gui.driver.actions().sendKeys(Key.ESCAPE).perform();
    }
    expect(problems).toEqual([]);
  });

  it("stays under an approval dialog that opens after it", async () => {
    each.fake.reply(
      "/chat/completions",
      streamReply([
        `data: ${JSON.stringify(chunk({ tool_calls: [{ index: 0, id: "call_1", type: "function", function: { name: "write_file", arguments: JSON.stringify({ path: "nota.txt", content: "ciao" }) } }] }))}\n\n`,
        `data: ${JSON.stringify(chunk({}, "tool_calls"))}\n\n`,
        "data: [DONE]\n\n",
      ]),
      textReply(["Fatto."]),
    );
    // The popovers: nothing else in the answer may stand over their openers.
    const answer = ESCAPES.filter((e) => e.html.includes("popover"))
      .map((e) => e.html)
      .join("\n\n");
    const { mkdtempSync, rmSync } = await import("node:fs");
    const { tmpdir } = await import("node:os");
    const { join } = await import("node:path");
    const work = mkdtempSync(join(tmpdir(), "pelmora-webkit-answer-"));
    try {
      const gui = await each.start({ files: files([{ id: "tutto", title: "Tutto insieme", answer }], work) });
      await (await gui.find(".chat-row[data-chat=tutto]")).click();
      await gui.find(".message.assistant .markdown p", "Fine");
      // The popover no click outside closes: the one that would sit over a later dialog.
      for (const element of await gui.driver.findElements({
        css: ".message.assistant .markdown [popovertarget=fermo]",
      }))
        await element.click().catch(() => undefined);
      await (await gui.find("textarea.composer-field")).sendKeys("Scrivi la nota", Key.ENTER);
      await gui.find(".approval-dialog");
      expect(await gui.run(COVERED, ".approval-dialog button, .approval-dialog h2, .approval-dialog code")).toEqual([]);
      await gui.click("Rifiuta", ".approval-dialog");
      await gui.gone(".approval-dialog");
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
  });
});

describe("a long unbroken run", () => {
  /** The run's lines as laid out: the box's width, each line's, one character's, the text's length. */
  const LINES = `const box = document.querySelector(".message.assistant .markdown");
    const p = [...box.querySelectorAll("p")].find((e) => e.textContent.startsWith("xxx"));
    // Every part of the run laid out, as scrolling through it would.
    for (const part of p.querySelectorAll(".run-lines")) part.style.contentVisibility = "visible";
    const range = document.createRange();
    range.selectNodeContents(p);
    const rows = new Map();
    for (const r of range.getClientRects()) rows.set(Math.round(r.top), Math.max(rows.get(Math.round(r.top)) ?? 0, r.right));
    const left = p.getBoundingClientRect().left;
    // One character of the run, in the run's own font.
    const first = document.createTreeWalker(p, NodeFilter.SHOW_TEXT).nextNode();
    const one = document.createRange();
    one.setStart(first, 0);
    one.setEnd(first, 1);
    const char = one.getBoundingClientRect().width;
    const widths = [...rows.values()].map((right) => right - left);
    const short = widths.slice(0, -1).filter((width) => p.clientWidth - width >= char + 1).length;
    return { box: p.clientWidth, widths, char, short, text: p.textContent.length };`;

  // 3,000 characters make one part of whole lines; 20,000 make several, each ending at a line end.
  it.each([3_000, 20_000])("of %i characters fills each line of the bubble, also once narrower", async (size) => {
    const run = "x".repeat(size);
    const gui = await each.start({ files: files([{ id: "lungo", title: "Lungo", answer: run }]) });
    await (await gui.find(".chat-row[data-chat=lungo]")).click();
    await gui.find(".message.assistant .markdown p", "Fine");
    const lines = await gui.run<{ box: number; widths: number[]; char: number; text: number }>(LINES);
    expect(lines.text).toBe(size);
    expect(lines.widths.length).toBeGreaterThan(size / 1_000);
    // Every line but the last reaches the box's width, less than one character short of it.
    for (const width of lines.widths.slice(0, -1)) expect(lines.box - width).toBeLessThan(lines.char + 1);

    // A narrower bubble (a window made smaller): the run is cut again to its new lines.
    await gui.run(`document.querySelector(".message.assistant .markdown").style.width = "${lines.box - 123}px";`);
    const narrower = await gui.waitUntil<{ box: number; text: number }>(
      `const lines = (() => { ${LINES} })(); return lines.box < ${lines.box} && lines.short === 0 && lines;`,
    );
    expect(narrower.text).toBe(size);
  });

  it("lays out only the parts near the screen, at their full height, and copies across parts exactly", async () => {
    // Not a repeat: the text says where a copy started and ended (and it holds no Markdown).
    const size = 200_000;
    const text = Array.from({ length: size / 4 }, (_, i) => i.toString(36).padStart(4, "0")).join("");
    const gui = await each.start({ files: files([{ id: "lungo", title: "Lungo", answer: text }]) });
    await gui.run(
      `window.__skipped = new Map();
       document.addEventListener("contentvisibilityautostatechange", (e) => window.__skipped.set(e.target, e.skipped), true);`,
    );
    await (await gui.find(".chat-row[data-chat=lungo]")).click();
    await gui.find(".message.assistant .markdown p", "Fine");
    const laidOut = await gui.waitUntil<{
      parts: number;
      first: boolean;
      last: boolean;
      height: number;
      lines: number;
    }>(
      `const parts = [...document.querySelectorAll(".message.assistant .run-lines")];
       if (parts.length < 2 || window.__skipped.get(parts.at(-1)) !== false) return null;
       const p = parts[0].closest("p");
       const shown = parts.at(-1).firstChild;
       const one = document.createRange();
       one.setStart(shown, 0);
       one.setEnd(shown, 1);
       const perLine = Math.floor(parts[0].getBoundingClientRect().width / one.getBoundingClientRect().width + 1e-6);
       // The height of a line as laid out, in the part on screen.
       const line = parts.at(-1).getBoundingClientRect().height / Math.ceil(shown.length / perLine);
       return { parts: parts.length, first: window.__skipped.get(parts[0]), last: window.__skipped.get(parts.at(-1)),
                height: p.getBoundingClientRect().height / line, lines: Math.ceil(${size} / perLine) };`,
    );
    // The chat opens at its end: the run's last part is on screen, its first far above.
    expect(laidOut.parts).toBeGreaterThan(10);
    expect(laidOut.first).toBe(true);
    expect(laidOut.last).toBe(false);
    // The parts not laid out stand in at the height of their lines.
    expect(Math.abs(laidOut.height - laidOut.lines)).toBeLessThan(1);

    // What a copy puts on the clipboard, as a paste into the composer reads it.
    // Every piece cut where a line starts (none waits its turn): they stay as they are.
    await gui.waitUntil(`return !document.querySelector(".message.assistant .text-piece[data-rough]");`);
    // From inside a part above the screen to inside the last one; then the whole run, its parts
    // off screen included.
    const { across, span, whole } = await copiedAcrossParts(gui, ".message.assistant .run-lines", size);
    expect(across).toBe(text.slice(...span));
    expect(whole.length).toBe(size);
    expect(whole === text).toBe(true);
  });
});

describe("a long paragraph of prose", () => {
  /** Words of several lengths, so that lines end in many places; not a repeat, so a copy shows where it started. */
  const prose = (size: number) => {
    const words = ["il", "progetto", "legge", "ogni", "riga", "del", "registro", "e", "risponde", "subito"];
    const out: string[] = [];
    for (let i = 0, length = 0; length < size; i++) {
      const word = i % 97 === 0 ? `parola${i}` : words[(i * 7 + (i >> 3)) % words.length];
      out.push(word);
      length += word.length + 1;
    }
    return out.join(" ");
  };

  /**
   * Each piece laid out, and the same text laid out whole beside it in a paragraph of the same
   * width: whether every piece starts where a line of the whole one starts, and the heights.
   */
  const PIECES = `const p = [...document.querySelectorAll(".message.assistant .markdown p")].find((e) => e.textContent.length > 30000);
    const pieces = [...p.querySelectorAll(".text-piece")];
    if (pieces.length < 2) return null;
    for (const piece of pieces) piece.style.contentVisibility = "visible";
    const whole = document.createElement("p");
    whole.textContent = p.textContent;
    p.after(whole);
    try {
      const node = whole.firstChild;
      const range = document.createRange();
      const top = (offset) => {
        range.setStart(node, offset);
        range.setEnd(node, offset + 1);
        return range.getBoundingClientRect().top;
      };
      const text = node.data;
      const starts = [];
      let offset = 0;
      for (const piece of pieces.slice(0, -1)) {
        offset += piece.textContent.length;
        let before = offset - 1;
        while (/\\s/.test(text[before])) before--;
        starts.push(top(offset) > top(before) + 0.5);
      }
      return { pieces: pieces.length, starts, height: p.getBoundingClientRect().height, whole: whole.getBoundingClientRect().height, width: p.clientWidth };
    } finally {
      whole.remove();
      for (const piece of pieces) piece.style.contentVisibility = "";
    }`;

  it("comes in pieces that each start where a line starts, also once narrower", async () => {
    const text = prose(60_000);
    const gui = await each.start({ files: files([{ id: "lungo", title: "Lungo", answer: text }]) });
    await (await gui.find(".chat-row[data-chat=lungo]")).click();
    await gui.find(".message.assistant .markdown p", "Fine");
    type Pieces = { pieces: number; starts: boolean[]; height: number; whole: number; width: number };
    const fitted = (wider?: number) =>
      gui.waitUntil<Pieces>(
        `const found = (() => { ${PIECES} })();
         return found && (${wider ?? "Infinity"} > found.width) && found.starts.every(Boolean) && found;`,
      );
    const first = await fitted();
    expect(first.pieces).toBeGreaterThan(4);
    expect(Math.abs(first.height - first.whole)).toBeLessThan(1);

    await gui.run(`document.querySelector(".message.assistant .markdown").style.width = "${first.width - 157}px";`);
    const narrower = await fitted(first.width);
    expect(Math.abs(narrower.height - narrower.whole)).toBeLessThan(1);
    expect(narrower.height).toBeGreaterThan(first.height);
  });

  it("lays out only the pieces near the screen, and copies across pieces exactly", async () => {
    const text = prose(200_000);
    const gui = await each.start({ files: files([{ id: "lungo", title: "Lungo", answer: text }]) });
    await gui.run(
      `window.__skipped = new Map();
       document.addEventListener("contentvisibilityautostatechange", (e) => window.__skipped.set(e.target, e.skipped), true);`,
    );
    await (await gui.find(".chat-row[data-chat=lungo]")).click();
    await gui.find(".message.assistant .markdown p", "Fine");
    // Every piece cut where a line starts (none waits its turn), and still so after a settling
    // width (a scroll bar coming or going) would have had them cut again: they stay as they are.
    const cut = `return document.querySelector(".message.assistant .text-piece") && !document.querySelector(".message.assistant .text-piece[data-rough]");`;
    await gui.waitUntil(cut);
    await new Promise((resolve) => setTimeout(resolve, 1_000));
    await gui.waitUntil(cut);
    const laidOut = await gui.waitUntil<{ pieces: number; first: boolean; last: boolean; length: number }>(
      `const pieces = [...document.querySelectorAll(".message.assistant .text-piece")];
       if (window.__skipped.get(pieces[0]) === undefined || window.__skipped.get(pieces.at(-1)) === undefined) return null;
       return { pieces: pieces.length, first: window.__skipped.get(pieces[0]), last: window.__skipped.get(pieces.at(-1)),
                length: pieces.reduce((n, piece) => n + piece.textContent.length, 0) };`,
    );
    // The chat opens at its end: the last piece is on screen, the first far above.
    expect(laidOut.pieces).toBeGreaterThan(10);
    expect(laidOut.first).toBe(true);
    expect(laidOut.last).toBe(false);
    expect(laidOut.length).toBe(text.length);

    // From inside a piece above the screen to inside the last one, across the cut between them;
    // then the whole paragraph, its pieces off screen included.
    const { across, span, whole } = await copiedAcrossParts(gui, ".message.assistant .text-piece", text.length);
    expect(across).toBe(text.slice(...span));
    expect(whole.length).toBe(text.length);
    expect(whole === text).toBe(true);
  });
});
