// Every screen by keyboard alone, in the real engine: Tab from the top of the window reaches
// each control the screen shows, each shows a visible focus ring when it gets there, and
// nothing a pointer can click is out of the keyboard's reach.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Key } from "selenium-webdriver";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startFakeOpenAI, type FakeOpenAI } from "../fake-openai";
import { startGui, type GuiSession } from "./support/session";

let gui: GuiSession;
let fake: FakeOpenAI;
let work: string;
const now = Date.now();

beforeAll(async () => {
  fake = await startFakeOpenAI();
  fake.models = [{ id: "fake-model", object: "model" }];
  work = mkdtempSync(join(tmpdir(), "pelmora-webkit-keys-"));
  const chat = {
    id: "c1",
    title: "Sito",
    workspace: work,
    spaceId: "s1",
    createdAt: 1_000,
    updatedAt: now,
    messages: [
      { id: "u1", role: "user", content: "Aggiorna il menu", createdAt: 1_000 },
      {
        id: "a1",
        role: "assistant",
        content: "Ecco il [sito](https://example.test/) e il codice:\n\n```js\nlet a = 1;\n```",
        model: "fake::fake-model",
        createdAt: 3_000,
        endedAt: 4_000,
      },
    ],
  };
  gui = await startGui({
    files: {
      "config.json": {
        providers: [{ id: "fake", name: "Finto", baseUrl: fake.baseUrl, apiKey: "" }],
        defaultModel: "fake::fake-model",
        mcpServers: {},
      },
      "spaces.json": [{ id: "s1", name: "Lavoro" }],
      "MEMORY.md": "- primo ricordo\n",
      "chats/c1.json": chat,
      "chats/index.json": [
        { id: "c1", title: "Sito", updatedAt: now, workspace: work, spaceId: "s1" },
        { id: "c2", title: "Libera", updatedAt: now - 1 },
      ],
      "chats/c2.json": { id: "c2", title: "Libera", createdAt: 1_000, updatedAt: now - 1, messages: [] },
    },
  });
}, 90_000);

afterAll(async () => {
  await gui?.close();
  await fake?.close();
  rmSync(work, { recursive: true, force: true });
});

/** Notes, for each element the focus reaches, whether it shows a ring then. */
const WATCH = `
  window.__reached = new Map();
  const ring = (e) => {
    for (let el = e, up = 0; el && up < 4; el = el.parentElement, up++) {
      const s = getComputedStyle(el);
      if (s.outlineStyle !== "none" && parseFloat(s.outlineWidth) > 0) return true;
      if (s.boxShadow !== "none") return true;
    }
    return false;
  };
  document.addEventListener("focusin", (e) => window.__reached.set(e.target, ring(e.target)), true);`;

/** What the screen shows that the keyboard should reach, and what it reached. */
const REPORT = `
  const name = (e) => (e.tagName.toLowerCase() + "." + [...e.classList].join(".") + " " + (e.getAttribute("aria-label") ?? e.getAttribute("title") ?? e.textContent.trim().slice(0, 30))).trim();
  const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
  const focusable = (e) => e.tabIndex >= 0 && !e.matches(":disabled") && !e.closest("[inert]") && shown(e);
  const controls = [...document.querySelectorAll("a[href], button, input, select, textarea, summary, [tabindex], [role=button], [role=tab], [role=switch]")]
    .filter((e) => shown(e) && !e.matches(":disabled") && e.getAttribute("tabindex") !== "-1");
  const missed = controls.filter((e) => !window.__reached.has(e)).map(name);
  const noRing = [...window.__reached].filter(([e, r]) => !r && e !== document.body).map(([e]) => name(e));
  // Something a pointer clicks (it says so with its cursor) that neither is nor holds nor sits in a control.
  const clickable = [...document.querySelectorAll("body *")].filter((e) =>
    shown(e) && getComputedStyle(e).cursor === "pointer" && getComputedStyle(e.parentElement).cursor !== "pointer" &&
    !focusable(e) && !e.closest("a[href], button, label, summary, [tabindex]") && ![...e.querySelectorAll("*")].some(focusable));
  return { count: controls.length, missed, noRing, unreachable: clickable.map(name) };`;

/**
 * Tab from the top of the window, then Shift+Tab from the top: in the composer Tab switches
 * Plan and Build, so the controls after the field are reached going backwards.
 */
async function walk(
  g: GuiSession,
): Promise<{ count: number; missed: string[]; noRing: string[]; unreachable: string[] }> {
  await g.run(WATCH);
  const count = await g.run<number>(
    `return [...document.querySelectorAll("a[href], button, input, select, textarea, summary, [tabindex], [role=button]")].length;`,
  );
  // Presses in batches: one request each, the focus noted in the page as it moves.
  for (const back of [false, true]) {
    await g.run(`document.activeElement?.blur();`);
    for (let sent = 0; sent < count + 10; sent += 20) {
      const keys = g.driver.actions();
      if (back) await keys.keyDown(Key.SHIFT).sendKeys(Key.TAB.repeat(20)).keyUp(Key.SHIFT).perform();
      else await keys.sendKeys(Key.TAB.repeat(20)).perform();
    }
  }
  return g.run(REPORT);
}

const SCREENS: [string, () => Promise<void>][] = [
  [
    "the chat",
    async () => {
      await gui.rail("Chat");
      await (await gui.find(".chat-row[data-chat=c1]")).click();
      await gui.find(".message.assistant .code-copy");
    },
  ],
  ...["Assistenti", "Knowledge", "Skill", "Attività", "Memoria", "Server MCP", "Provider", "Impostazioni"].map(
    (label): [string, () => Promise<void>] => [
      label,
      async () => {
        await gui.rail(label);
        await gui.find(".page, .settings-page, main");
        await gui.driver.sleep(300);
      },
    ],
  ),
];

describe("every screen by keyboard", () => {
  it.each(SCREENS)("%s: Tab reaches every control, each with a visible ring", async (_name, show) => {
    await show();
    const report = await walk(gui);
    expect(report.count).toBeGreaterThan(3);
    expect(report.missed).toEqual([]);
    expect(report.noRing).toEqual([]);
    expect(report.unreachable).toEqual([]);
  });
});
