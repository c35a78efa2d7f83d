// First run of the real program in WebKitGTK: the layout on an empty data folder, the default
// settings written, the chats of a seeded data folder listed newest first, the internals
// object the start-up script leaves on the window, and what the first screen loads.
import { afterEach, describe, expect, it } from "vitest";
import { startGui, type GuiSession } from "./support/session";

let gui: GuiSession | undefined;

// Resource timing leaves out the app scheme: the chunks show as the links that load them.
const loadedChunks = (session: GuiSession) =>
  session.run<string[]>(
    `return [...document.querySelectorAll("link[href], script[src]")].map((e) => (e.href || e.src).split("/").pop())`,
  );

afterEach(async () => {
  await gui?.close();
  gui = undefined;
});

describe("first run", () => {
  it("reaches the layout, writes the default settings and asks for a provider", async () => {
    gui = await startGui();
    expect(await gui.run("return document.querySelector('.splash') === null")).toBe(true);
    const banner = await gui.find(".chat-banner");
    expect(await banner.getText()).toContain("Configura almeno un provider (URL base e chiave API) per iniziare.");
    await gui.waitUntil("return document.activeElement?.matches('textarea.composer-field')");
    expect(gui.readData("config.json")).toMatchObject({ providers: [{ id: "default" }], defaultModel: "" });
    await gui.screenshot("webkit-first-run");
  });

  it("finds the internals object before its scripts, and can neither replace nor delete it", async () => {
    gui = await startGui();
    await gui.find("textarea.composer-field");
    const found = await gui.run<Record<string, unknown>>(`
      const shell = window.__PELMORA__;
      const own = Object.getOwnPropertyDescriptor(window, "__PELMORA__");
      try { window.__PELMORA__ = {}; } catch {}
      try { delete window.__PELMORA__; } catch {}
      return {
        writable: own.writable,
        configurable: own.configurable,
        frozen: Object.isFrozen(shell),
        kept: window.__PELMORA__ === shell,
        token: /^[0-9a-f]{64}$/.test(shell.token),
        version: shell.version,
        headless: shell.headless,
      };`);
    expect(found).toEqual({
      writable: false,
      configurable: false,
      frozen: true,
      kept: true,
      token: true,
      version: expect.stringMatching(/^\d+\.\d+\.\d+/),
      headless: false,
    });
  });

  it("draws the first screen only in the faces the document asks for before its scripts", async () => {
    const now = Date.now();
    const chat = (id: string, spaceId?: string) => ({
      id,
      title: `Chat ${id}`,
      createdAt: now,
      updatedAt: now,
      messages: [],
      spaceId,
    });
    gui = await startGui({
      files: {
        "spaces.json": [{ id: "w", name: "Lavoro", createdAt: now, updatedAt: now }],
        "chats/a.json": chat("a", "w"),
        "chats/b.json": chat("b"),
        "chats/index.json": [
          { id: "a", title: "Chat a", spaceId: "w", updatedAt: now },
          { id: "b", title: "Chat b", updatedAt: now },
        ],
      },
    });
    await gui.find("textarea.composer-field");
    await gui.find(".chat-row[data-chat=a]");
    // A face asked for only when a text needs it leaves that text to the fallback fonts
    // meanwhile, which the engine looks up for every size and weight in use.
    const fonts = await gui.run<{ used: string[]; preloaded: string[] }>(`
      return document.fonts.ready.then(() => ({
        used: [...document.fonts].filter((f) => f.status !== "unloaded").map((f) => f.family.replaceAll('"', "") + " " + f.weight + " " + f.unicodeRange),
        preloaded: [...document.querySelectorAll('link[rel="preload"][as="font"]')].map((l) => l.href.split("/").pop()),
      }));`);
    expect(fonts.used.length).toBeGreaterThan(0);
    for (const face of fonts.used) {
      const [, weight] = /^Inter (\d+) U\+0-ff,/.exec(face) ?? [];
      expect(face, "a face of the first screen that the document does not ask for").toMatch(/^Inter /);
      expect(
        fonts.preloaded.some((name) => name.startsWith(`inter-latin-${weight}-normal-`)),
        face,
      ).toBe(true);
    }
  });

  it("loads no Markdown, diagram or document library for the first screen, and Markdown when a chat shows it", async () => {
    const now = Date.now();
    const chat = {
      id: "m",
      title: "Con risposta",
      createdAt: now,
      updatedAt: now,
      messages: [
        { id: "u", role: "user", content: "Ciao", createdAt: now },
        { id: "a", role: "assistant", content: "Una **risposta** con `codice`", createdAt: now + 1 },
      ],
    };
    gui = await startGui({
      files: { "chats/m.json": chat, "chats/index.json": [{ id: "m", title: chat.title, updatedAt: now }] },
    });
    await gui.find("textarea.composer-field");
    const loaded = () => loadedChunks(gui!);
    const heavy = /^(render|MarkdownView|CodeEditor|katex|mermaid|pdf|mammoth|lib)[-.]/;
    expect((await loaded()).filter((name) => heavy.test(name))).toEqual([]);
    await (await gui.find(".chat-row[data-chat=m]")).click();
    await gui.find(".message.assistant strong", "risposta");
    expect((await loaded()).some((name) => name.startsWith("render-"))).toBe(true);
  });

  it("draws the first screen without the approval or changes code; a chat opened at once shows its messages", async () => {
    const now = Date.now();
    const chat = {
      id: "c",
      title: "Vecchia",
      createdAt: now,
      updatedAt: now,
      messages: [
        { id: "u", role: "user", content: "Domanda", createdAt: now },
        { id: "a", role: "assistant", content: "Risposta semplice", createdAt: now + 1 },
      ],
    };
    gui = await startGui({
      files: { "chats/c.json": chat, "chats/index.json": [{ id: "c", title: chat.title, updatedAt: now }] },
    });
    const field = await gui.find("textarea.composer-field");
    const chunks = await loadedChunks(gui);
    expect(chunks.filter((name) => /^(ApprovalDialog|ChangesPanel)-/.test(name))).toEqual([]);
    // The composer works, and an opened chat shows its messages.
    await field.sendKeys("Scritto subito");
    expect(await gui.run(`return document.querySelector("textarea.composer-field").value;`)).toBe("Scritto subito");
    await (await gui.find(".chat-row[data-chat=c]")).click();
    await gui.find(".message.assistant", "Risposta semplice");
  });
});
