// The main view never leaves the app's page, in the real engine: links in an answer opened with
// every button and key (while idle and while the answer streams), addresses handed to the view
// by a script or a drop, a form, window.open and a reload all leave the open chat, its draft and
// its record as they were. Outside links go through the page's link rule only; a link whose
// text is another address shows the real one before it leaves.
import { Key, type WebElement } from "selenium-webdriver";
import { describe, expect, it } from "vitest";
import { chunk, streamReply } from "../fake-openai";
import { sessionPerTest } from "./support/perTest";
import type { GuiSession } from "./support/session";
import { xClick } from "./support/xPointer";

const each = sessionPerTest();
const now = Date.now();
const DRAFT = "bozza da tenere";

/** Each kind of link a model writes, and what the link rule opens for it. */
const LINKS: { name: string; href: string; opens?: string }[] = [
  { name: "relative", href: "README.md" },
  { name: "query", href: "?q=1" },
  { name: "absolute path", href: "/nope/x" },
  { name: "outside", href: "https://example.invalid/pagina", opens: "https://example.invalid/pagina" },
  { name: "fragment", href: "#inizio" },
];
const ANSWER = LINKS.map((l, i) => `- [collegamento ${i}](${l.href})`).join("\n");

type Gesture = (gui: GuiSession, link: WebElement) => Promise<void>;
// Real pointer clicks from the X server: a middle click is the one a WebDriver action cannot make.
const GESTURES: [string, Gesture][] = [
  ["left click", (gui, link) => xClick(gui, link, "left")],
  ["middle click", (gui, link) => xClick(gui, link, "middle")],
  ["Ctrl+click", (gui, link) => xClick(gui, link, "left", ["ctrl"])],
  ["Shift+click", (gui, link) => xClick(gui, link, "left", ["shift"])],
  ["Ctrl+middle click", (gui, link) => xClick(gui, link, "middle", ["ctrl"])],
];

/**
 * Marks this document (a navigation would drop the mark) and records the addresses the page
 * hands to the shell's opener instead of opening them.
 */
const WATCH = `
  window.__stay = location.href.split("#")[0];
  window.__opened = [];
  const real = window.fetch;
  window.fetch = (input, init) => {
    const url = typeof input === "string" ? input : input.url;
    if (url.endsWith("/__shell/open_url")) {
      window.__opened.push(JSON.parse(init.body).url);
      return Promise.resolve(new Response("null", { headers: { "content-type": "application/json" } }));
    }
    return real(input, init);
  };`;

/** The state that must survive: the same document at the same address, and the draft. */
// A fragment set by a script stays in the same document: only the rest of the address counts.
const STATE = `return { same: window.__stay === location.href.split("#")[0], href: location.href,
  draft: document.querySelector("textarea.composer-field")?.value ?? null, opened: window.__opened ?? null };`;

interface State {
  same: boolean;
  href: string;
  draft: string | null;
  opened: string[] | null;
}

// A refused navigation shows nothing; one let through replaces the document a moment later.
// This margin lets a fault show before the state is read (it bounds no speed).
const SETTLE_MS = 400;

async function settled(gui: GuiSession): Promise<State> {
  await gui.driver.sleep(SETTLE_MS);
  return gui.run<State>(STATE);
}

/** Every gesture on every link; the first that loses the page or the draft fails with its name. */
async function tryEveryGesture(gui: GuiSession): Promise<void> {
  for (const [gestureName, gesture] of GESTURES) {
    for (const [i, link] of LINKS.entries()) {
      await gui.run("window.__opened = [];");
      const element = await gui.find(`.message.assistant .markdown a[href="${link.href}"]`);
      await gesture(gui, element);
      const state = await settled(gui);
      expect({ what: `${gestureName} on the ${link.name} link`, ...state }).toEqual({
        what: `${gestureName} on the ${link.name} link`,
        same: true,
        href: state.href,
        draft: DRAFT,
        opened: link.opens ? [link.opens] : [],
      });
      expect(answerText(await gui.texts(".message.assistant .markdown"))).toContain(`collegamento ${i}`);
    }
  }
}

const answerText = (texts: string[]) => texts.join("\n");

function chatFiles(work?: string): Record<string, unknown> {
  return {
    "config.json": each.config(),
    "chats/index.json": [{ id: "c1", title: "Collegamenti", updatedAt: now, workspace: work }],
    "chats/c1.json": {
      id: "c1",
      title: "Collegamenti",
      workspace: work,
      createdAt: now - 2_000,
      updatedAt: now,
      messages: [
        { id: "u1", role: "user", content: "Dammi i collegamenti", createdAt: now - 2_000 },
        {
          id: "a1",
          role: "assistant",
          content: ANSWER,
          model: "fake::fake-model",
          createdAt: now - 1_000,
          endedAt: now - 900,
        },
      ],
    },
  };
}

describe("the main view stays on the app's page", () => {
  it("for every click gesture on every kind of link in an answer, the draft kept", async () => {
    const gui = await each.start({ files: chatFiles() });
    await (await gui.find(".chat-row[data-chat=c1]")).click();
    await gui.find(".message.assistant .markdown a");
    await (await gui.find("textarea.composer-field")).sendKeys(DRAFT);
    await gui.run(WATCH);
    await tryEveryGesture(gui);
    expect(gui.readData<{ messages: { content: string }[] }>("chats/c1.json")!.messages.map((m) => m.content)).toEqual([
      "Dammi i collegamenti",
      ANSWER,
    ]);
  });

  it("while the answer streams: the turn goes on and its record keeps the answer", async () => {
    each.fake.reply(
      "/chat/completions",
      streamReply([`data: ${JSON.stringify(chunk({ role: "assistant", content: `${ANSWER}\n\nancora` }))}\n\n`], {
        hang: true,
      }),
    );
    const gui = await each.start({ files: { "config.json": each.config() } });
    await (await gui.find("textarea.composer-field")).sendKeys("Dammi i collegamenti", Key.ENTER);
    await gui.find(".message.assistant .markdown a");
    await (await gui.find("textarea.composer-field")).sendKeys(DRAFT);
    await gui.run(WATCH);
    await tryEveryGesture(gui);
    // Still the same turn, still streaming: it stops only when asked to.
    await gui.find(".chat-row.running");
    await gui.click("Ferma");
    await gui.gone(".chat-row.running");
    const index = gui.readData<{ id: string }[]>("chats/index.json")!;
    await expect
      .poll(() => gui.readData<{ messages: { role: string; content: string }[] }>(`chats/${index[0]!.id}.json`))
      .toMatchObject({
        messages: [
          { role: "user", content: "Dammi i collegamenti" },
          { role: "assistant", content: expect.stringContaining("collegamento 4") },
        ],
      });
  });

  it("refuses an address handed to the view, a form, window.open and a reload", async () => {
    const gui = await each.start({ files: chatFiles() });
    await (await gui.find(".chat-row[data-chat=c1]")).click();
    await (await gui.find("textarea.composer-field")).sendKeys(DRAFT);
    await gui.run(WATCH);
    const handles = (await gui.driver.getAllWindowHandles()).length;
    const ATTEMPTS: [string, string][] = [
      // What a dropped link or file asks of the view: go to that address.
      ["an address of the app", `location.href = "pelmora://localhost/README.md";`],
      ["a dropped file's address", `location.href = "file:///etc/hostname";`],
      ["a fragment", `location.hash = "#inizio";`],
      [
        "a form",
        `const form = document.createElement("form"); form.action = "/nope"; form.method = "get";
         document.body.append(form); form.submit(); form.remove();`,
      ],
      ["window.open", `window.open("pelmora://localhost/", "_blank"); window.open("https://example.invalid/");`],
      ["a reload", `location.reload();`],
    ];
    for (const [name, script] of ATTEMPTS) {
      await gui.run(script);
      const state = await settled(gui);
      expect({ name, same: state.same, draft: state.draft, opened: state.opened }).toEqual({
        name,
        same: true,
        draft: DRAFT,
        opened: [],
      });
      expect(await gui.driver.getAllWindowHandles()).toHaveLength(handles);
    }
    await gui.find(".message.assistant .markdown a");
  });
});

describe("a link shows where it leads", () => {
  it("in its tooltip, and asks before opening when its text is another address", async () => {
    const links = [
      "[https://banca.example/accesso](https://evil.example/x)",
      '[il sito](https://evil.example/y "https://banca.example")',
      "[www.banca.example](https://banca.example.evil.example/)",
      "[https://giusto.example/a](https://giusto.example/a)",
    ].join("\n\n");
    const files = chatFiles();
    (files["chats/c1.json"] as { messages: { content: string }[] }).messages[1]!.content = links;
    const gui = await each.start({ files });
    await (await gui.find(".chat-row[data-chat=c1]")).click();
    await gui.find(".message.assistant .markdown a");
    await gui.run(WATCH);
    expect(
      await gui.run(`return [...document.querySelectorAll(".message.assistant .markdown a")].map((a) => a.title);`),
    ).toEqual([
      "https://evil.example/x",
      "https://evil.example/y",
      "https://banca.example.evil.example/",
      "https://giusto.example/a",
    ]);

    const link = (n: number) => gui.find(`.message.assistant .markdown p:nth-of-type(${n}) a`);
    // Text that reads as another address: the confirmation names the real one; cancel opens nothing.
    for (const [n, button] of [
      [1, "Annulla"],
      [3, "Annulla"],
      [1, "Apri"],
    ] as const) {
      await (await link(n)).click();
      const dialog = await gui.find(".dialog");
      expect(await dialog.getText()).toContain(
        n === 1 ? "https://evil.example/x" : "https://banca.example.evil.example/",
      );
      // A dangerous choice: the focus starts on the way out.
      expect(await gui.focused()).toContain("Annulla");
      await gui.click(button, ".dialog");
      await gui.gone(".dialog");
    }
    // A link whose text is no address, and one whose text is its own address, open at once.
    await (await link(2)).click();
    await (await link(4)).click();
    await expect
      .poll(() => gui.run("return window.__opened"))
      .toEqual(["https://evil.example/x", "https://evil.example/y", "https://giusto.example/a"]);
  });
});

describe("a link whose text reads as another address asks first", () => {
  // [the link's text, where it leads, whether it asks]. The texts are as a model writes them,
  // read the way the URL parser maps them (ideographic and full-width dots and colons, IDNA),
  // anywhere in the text.
  const LOOK_ALIKES: [string, string, boolean][] = [
    ["banca\u3002example", "https://evil.example/a", true],
    ["https\uff1a//banca.example/accesso", "https://evil.example/b", true],
    ["banca.example \u2197", "https://evil.example/c", true],
    ["Accedi a banca.example", "https://evil.example/d", true],
    ["banca\uff0eexample", "https://evil.example/e", true],
    ["banca\uff61example", "https://evil.example/f", true],
    ["<https://banca.example>", "https://evil.example/g", true],
    ["banca.example", "https://b\u0430nca.example/h", true],
    ["Accedi a banca.example \u2197", "https://banca.example/accesso", false],
    ["banca\u3002example", "https://banca.example/", false],
    ["il sito della banca", "https://evil.example/i", false],
  ];
  const escape = (text: string) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

  it("names the real address and opens nothing on Annulla; other links open at once", async () => {
    const answer = LOOK_ALIKES.map(([text, href]) => `<p><a href="${href}">${escape(text)}</a></p>`).join("\n");
    const files = chatFiles();
    (files["chats/c1.json"] as { messages: { content: string }[] }).messages[1]!.content = answer;
    const gui = await each.start({ files });
    await (await gui.find(".chat-row[data-chat=c1]")).click();
    await gui.find(".message.assistant .markdown a");
    await gui.run(WATCH);
    const problems: string[] = [];
    for (const [i, [text, href, asks]] of LOOK_ALIKES.entries()) {
      await gui.run("window.__opened = [];");
      const css = `.message.assistant .markdown p:nth-of-type(${i + 1}) a`;
      const shown = await gui.run<string>(`return document.querySelector(${JSON.stringify(css)})?.textContent ?? "";`);
      if (shown !== text) problems.push(`${JSON.stringify(text)} is shown as ${JSON.stringify(shown)}`);
      const real = new URL(href).href;
      await (await gui.find(css)).click();
      if (asks) {
        const dialog = await gui.waitUntil<boolean>(
          `return document.querySelector(".dialog") !== null || (window.__opened ?? []).length > 0;`,
        );
        const asked = await gui.run<string | null>(`return document.querySelector(".dialog")?.innerText ?? null;`);
        if (!dialog || asked === null) {
          problems.push(`${JSON.stringify(text)} over ${href} opened without asking`);
          continue;
        }
        if (!asked.includes(real)) problems.push(`${JSON.stringify(text)}: the question does not name ${real}`);
        await gui.click("Annulla", ".dialog");
        await gui.gone(".dialog");
        await settled(gui);
        const opened = await gui.run<string[]>("return window.__opened;");
        if (opened.length > 0) problems.push(`${JSON.stringify(text)}: opened ${opened} after Annulla`);
      } else {
        await expect.poll(() => gui.run<string[]>("return window.__opened;")).toEqual([href]);
        if ((await gui.run<boolean>(`return document.querySelector(".dialog") !== null;`)) === true)
          problems.push(`${JSON.stringify(text)} over ${href} asked`);
      }
    }
    expect(problems).toEqual([]);
  });
});
