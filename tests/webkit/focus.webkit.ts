// One focus rule for every surface that opens over the page, in the real engine with real key
// presses: the focus moves in, Tab goes round the surface's controls in order and never leaves
// it, Escape closes where it may, and the focus comes back to what opened the surface (or to
// the composer). Controls that disable or remove themselves hand the focus to a neighbour.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Key } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { chunk, streamReply, textReply } from "../fake-openai";
import { menuEditChat } from "./support/fixtures";
import { sessionPerTest } from "./support/perTest";
import type { GuiSession } from "./support/session";

let work: string;

beforeAll(() => {
  work = mkdtempSync(join(tmpdir(), "pelmora-webkit-focus-"));
});

afterAll(() => {
  rmSync(work, { recursive: true, force: true });
});

const each = sessionPerTest();

const now = Date.now();

function seed(extra: Record<string, unknown> = {}): Record<string, unknown> {
  const chat = menuEditChat(work, { title: "Sito", answer: "Fatto.", updatedAt: now, spaceId: "s1" });
  return {
    "config.json": each.config(),
    "spaces.json": [{ id: "s1", name: "Lavoro" }],
    "chats/c1.json": chat,
    "chats/index.json": [{ id: "c1", title: "Sito", updatedAt: now, workspace: work, spaceId: "s1" }],
    ...extra,
  };
}

const press = async (g: GuiSession, key: string) => g.driver.actions().sendKeys(key).perform();

/** Marks `css`'s first match as the opener, gives it the focus, and presses Enter on it. */
async function openWith(g: GuiSession, css: string): Promise<void> {
  await g.find(css);
  await g.run(`const e = document.querySelector(arguments[0]); e.setAttribute("data-opener", ""); e.focus();`, css);
  await press(g, Key.ENTER);
}

const focusIsOpener = (g: GuiSession) =>
  g.run<boolean>(`return document.activeElement?.hasAttribute("data-opener") === true`);

/**
 * Tab and Shift+Tab through the surface `css`: every control it holds is reached in document
 * order and the focus never leaves it. Returns what went wrong.
 */
async function tabRound(g: GuiSession, css: string): Promise<string[]> {
  const count = await g.run<number>(
    `const items = [...document.querySelector(arguments[0]).querySelectorAll("button, [href], input, select, textarea, summary, [tabindex]")]
       .filter((e) => e.tabIndex >= 0 && !e.matches(":disabled") && e.getClientRects().length > 0);
     items.forEach((e, i) => e.setAttribute("data-tab", String(i)));
     return items.length;`,
    css,
  );
  const problems: string[] = [];
  if (count === 0) return ["no control inside"];
  const where = () =>
    g.run<string>(
      `const e = document.activeElement;
       return e?.closest(arguments[0]) ? (e.getAttribute("data-tab") ?? "unmarked " + e.tagName) : "outside: " + (e?.outerHTML ?? "").slice(0, 60);`,
      css,
    );
  const start = await where();
  if (!/^\d+$/.test(start)) return [`focus not on a control inside on open: ${start}`];
  let at = Number(start);
  for (const back of [false, true]) {
    for (let i = 0; i < count + 1; i++) {
      if (back) await g.driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
      else await press(g, Key.TAB);
      at = (at + (back ? count - 1 : 1)) % count;
      const got = await where();
      if (got !== String(at)) {
        problems.push(`${back ? "Shift+Tab" : "Tab"} reached ${got}, expected control ${at}`);
        at = Number(got);
        if (!Number.isInteger(at)) return problems;
      }
    }
  }
  return problems;
}

describe("side panels", () => {
  it.each([
    ["Parametri", ".composer button[title='Parametri del modello per questa chat']", ".offcanvas-body"],
    // The schema's editor comes with the Markdown renderer, after a plain field.
    ["JSON Schema", ".composer .control-bar button.toggle[class*=schema-]", ".offcanvas .code-editor-input"],
    ["workspace settings", ".space-head button[aria-label='Impostazioni del workspace']", ".offcanvas-body"],
  ])(
    "%s: the focus moves in, Tab goes round inside, Escape closes and the focus comes back",
    async (_name, opener, ready) => {
      const gui = await each.start({ files: seed() });
      await (await gui.find(".chat-row[data-chat=c1]")).click();
      await gui.find(".message.assistant", "Fatto.");
      await openWith(gui, opener);
      await gui.find(ready);
      expect(await gui.run(`return document.querySelector(".offcanvas").getAttribute("aria-modal")`)).toBe("true");
      expect(await tabRound(gui, ".offcanvas")).toEqual([]);
      await press(gui, Key.ESCAPE);
      await gui.gone(".offcanvas");
      expect(await focusIsOpener(gui), await gui.focused()).toBe(true);
    },
  );
});

describe("dialogs", () => {
  it("a confirmation: the focus returns to the button that asked", async () => {
    const gui = await each.start({ files: seed() });
    await (await gui.find(".chat-row[data-chat=c1]")).click();
    await (await gui.find(".turn-summary-toggle")).click();
    await gui.button("Annulla", ".turn-summary");
    await gui.run(
      `const b = [...document.querySelectorAll(".turn-summary button")].find((e) => e.textContent.trim() === "Annulla");
       b.setAttribute("data-opener", ""); b.focus();`,
    );
    await press(gui, Key.ENTER);
    await gui.find("[role=alertdialog]");
    // The focus moves in once the dialog is drawn, a moment after it is in the document.
    await expect
      .poll(() => gui.run(`return document.querySelector("[role=alertdialog]").contains(document.activeElement)`))
      .toBe(true);
    expect(await tabRound(gui, "[role=alertdialog]")).toEqual([]);
    await press(gui, Key.ESCAPE);
    await gui.gone("[role=alertdialog]");
    expect(await focusIsOpener(gui), await gui.focused()).toBe(true);
  });

  it("an approval: answered from the keyboard, the focus goes back to the composer", async () => {
    each.fake.reply(
      "/chat/completions",
      streamReply([
        `data: ${JSON.stringify(chunk({ tool_calls: [{ index: 0, id: "call_1", type: "function", function: { name: "write_file", arguments: JSON.stringify({ path: "saluto.txt", content: "ciao\n" }) } }] }))}\n\n`,
        `data: ${JSON.stringify(chunk({}, "tool_calls"))}\n\n`,
        "data: [DONE]\n\n",
      ]),
      textReply(["Scritto."]),
    );
    const gui = await each.start({ files: seed() });
    await (await gui.find(".chat-row[data-chat=c1]")).click();
    await (await gui.find("textarea.composer-field")).sendKeys("Scrivi il saluto", Key.ENTER);
    await gui.find(".approval-dialog");
    await expect.poll(() => gui.run(`return document.activeElement?.textContent.trim()`)).toBe("Approva");
    expect(await tabRound(gui, ".approval-dialog")).toEqual([]);
    // Escape does not answer an approval.
    await press(gui, Key.ESCAPE);
    expect(await gui.run(`return document.querySelector(".approval-dialog") !== null`)).toBe(true);
    await gui.run(
      `[...document.querySelectorAll(".approval-dialog button")].find((e) => e.textContent.trim() === "Approva").focus();`,
    );
    await press(gui, Key.ENTER);
    await gui.gone(".approval-dialog");
    expect(await gui.focused()).toMatch(/^textarea\.composer-field/);
    await gui.find(".message.assistant", "Scritto.");
  });

  it("a menu: Escape closes it and the focus stays on its button", async () => {
    each.fake.models = Array.from({ length: 12 }, (_, i) => ({ id: `modello-${i}`, object: "model" }));
    const gui = await each.start({ files: seed() });
    await (await gui.find(".chat-row[data-chat=c1]")).click();
    // The models come in first: before them the button is disabled and takes no key.
    await gui.waitUntil(`return document.querySelector(".composer .dropdown-button:not(:disabled)") !== null`);
    await openWith(gui, ".composer .dropdown-button");
    if (!(await gui.run(`return document.querySelector(".composer .dropdown-list") !== null`)))
      await press(gui, Key.ENTER);
    await gui.find(".composer .dropdown-list");
    await expect
      .poll(() => gui.run(`return document.querySelector(".composer .dropdown").contains(document.activeElement)`))
      .toBe(true);
    await press(gui, Key.ESCAPE);
    await gui.gone(".composer .dropdown-list");
    expect(await focusIsOpener(gui), await gui.focused()).toBe(true);
  });

  it("a menu: the arrows move the highlight and Enter picks it, the focus back on the button", async () => {
    each.fake.models = Array.from({ length: 12 }, (_, i) => ({ id: `modello-${i}`, object: "model" }));
    const gui = await each.start({ files: seed() });
    await (await gui.find(".chat-row[data-chat=c1]")).click();
    await gui.waitUntil(`return document.querySelector(".composer .dropdown-button:not(:disabled)") !== null`);
    await openWith(gui, ".composer .dropdown-button");
    if (!(await gui.run(`return document.querySelector(".composer .dropdown-list") !== null`)))
      await press(gui, Key.ENTER);
    await gui.find(".composer .dropdown-list");
    const highlighted = () =>
      gui.run<string>(
        `return document.querySelector(".composer .dropdown-option.highlighted .dropdown-label").textContent`,
      );
    const first = await highlighted();
    await press(gui, Key.ARROW_DOWN);
    await press(gui, Key.ARROW_DOWN);
    await press(gui, Key.ARROW_UP);
    const picked = await highlighted();
    expect(picked).not.toBe(first);
    await press(gui, Key.ENTER);
    await gui.gone(".composer .dropdown-list");
    expect(await gui.run(`return document.querySelector(".composer .dropdown-text").textContent`)).toContain(picked);
    expect(await focusIsOpener(gui), await gui.focused()).toBe(true);
  });
});

describe("controls that go away under the focus", () => {
  it("«Salva» on a provider hands the focus to its neighbour", async () => {
    const gui = await each.start({ files: seed() });
    await gui.rail("Provider");
    await (await gui.find(".card-toggle")).click();
    const name = await gui.field("Nome", ".card.open");
    await name.sendKeys(" due");
    await openWith(gui, ".card.open .actions button.primary");
    await gui.button("Salvato", ".card.open");
    await gui.driver.sleep(200);
    expect(
      await gui.run(`return document.querySelector(".card.open").contains(document.activeElement)`),
      await gui.focused(),
    ).toBe(true);
  });

  it("Enter in a memory edit field leaves the focus on the saved item", async () => {
    const gui = await each.start({ files: seed({ "MEMORY.md": "- primo ricordo\n- secondo ricordo\n" }) });
    await gui.rail("Memoria");
    const item = await gui.find(".memory-item .row-name", "primo ricordo");
    await gui.run(`arguments[0].focus();`, item);
    await press(gui, Key.ENTER);
    const field = await gui.find(".memory-item input");
    await field.sendKeys(" cambiato", Key.ENTER);
    await gui.find(".memory-item .row-name", "primo ricordo cambiato");
    await gui.waitUntil(`return document.activeElement?.textContent === "primo ricordo cambiato"`);
  });
});

describe("a view switched from the keyboard", () => {
  it("«Apri Provider» with Enter: the focus goes to the new view's heading, and Tab on from there", async () => {
    const gui = await each.start({
      files: seed({ "config.json": { ...each.config(), providers: [{ id: "p", name: "", baseUrl: "", apiKey: "" }] } }),
    });
    await openWith(gui, ".chat-banner button.link");
    await gui.find(".page-host[data-view=providers] .page-title h1");
    await gui.waitUntil(`return document.activeElement !== document.body;`, 5_000).catch(() => undefined);
    expect(
      await gui.run(
        `return document.activeElement?.matches(".page-host[data-view=providers] .page-title h1") ?? false`,
      ),
      await gui.focused(),
    ).toBe(true);
    // The next Tab goes on inside the view, not from the top of the window.
    await press(gui, Key.TAB);
    expect(await gui.run(`return document.querySelector(".page-host").contains(document.activeElement)`)).toBe(true);
  });

  it("a rail button pressed with Enter keeps the focus", async () => {
    const gui = await each.start({ files: seed() });
    await openWith(gui, 'nav.rail button[aria-label="Provider"], nav.rail [title="Provider"]');
    await gui.find(".page-host[data-view=providers] .page-title h1");
    await gui.driver.sleep(200);
    expect(await focusIsOpener(gui), await gui.focused()).toBe(true);
  });
});
