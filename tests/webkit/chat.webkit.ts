// A chat in the real engine: a provider set up on its page and used, an answer with hostile
// HTML kept harmless, and the running time of a chat in the list, on one line.
import { Key } from "selenium-webdriver";
import { describe, expect, it } from "vitest";
import { chunk, eventsReply, streamReply, textReply } from "../fake-openai";
import { sessionPerTest } from "./support/perTest";

const each = sessionPerTest();

function withProvider(): Record<string, unknown> {
  return { "config.json": each.config() };
}

describe("provider set-up", () => {
  it("fills the default provider on its page, picks the model and gets an answer", async () => {
    each.fake.reply("/chat/completions", textReply(["Ciao ", "**a te**"]));
    const gui = await each.start();
    await gui.rail("Provider");
    // A provider still to configure starts open.
    await gui.find(".card-toggle");
    if (!(await gui.run("return document.querySelector('.card.open') !== null")))
      await (await gui.find(".card-toggle")).click();
    await (await gui.field("Nome", ".card.open")).sendKeys("Finto");
    await (await gui.field("URL base", ".card.open")).sendKeys(each.fake.baseUrl);
    await gui.click("Salva", ".card.open");
    await gui.button("Salvato", ".card.open");
    expect(gui.readData("config.json")).toMatchObject({
      providers: [{ id: "default", name: "Finto", baseUrl: each.fake.baseUrl }],
    });

    // The provider's models come in; the chat's model is picked from them.
    await gui.rail("Chat");
    const field = await gui.find("textarea.composer-field");
    await (await gui.find(".composer .dropdown-button")).click();
    await (await gui.find(".composer .dropdown-list [role=option]", "fake-model")).click();
    await field.sendKeys("Saluta", Key.ENTER);
    await gui.find(".message.assistant strong", "a te");
    expect((await gui.texts(".message.user .bubble")).map((t) => t.trim())).toEqual(["Saluta"]);
    await gui.screenshot("webkit-chat-answer");
    await gui.find(".chat-title-button", "Saluta");
  });
});

describe("Markdown of an answer", () => {
  it("runs no script of hostile HTML and draws nothing over the page", async () => {
    const hostile = [
      "Prima riga\n\n",
      '<img src=x onerror="window.__hacked=1">',
      "<script>window.__hacked=2</script>",
      '<a href="javascript:window.__hacked=3">link</a>',
      '<div style="position:fixed;inset:0;z-index:99999;background:red">copertura</div>',
      "\n\n**fine**",
    ];
    each.fake.reply("/chat/completions", textReply(hostile));
    const gui = await each.start({ files: withProvider() });
    await (await gui.find("textarea.composer-field")).sendKeys("Mostra", Key.ENTER);
    await gui.find(".message.assistant strong", "fine");
    expect(await gui.run("return window.__hacked ?? null")).toBeNull();
    expect(
      await gui.run(
        "return document.querySelectorAll('.message.assistant script, .message.assistant [onerror]').length",
      ),
    ).toBe(0);
    expect(
      await gui.run(
        `return [...document.querySelectorAll(".message.assistant a")].map((a) => a.getAttribute("href")).filter((h) => h?.startsWith("javascript"))`,
      ),
    ).toEqual([]);
    // The composer at the bottom is still what a pointer there reaches.
    const reached = await gui.run<string>(
      `const field = document.querySelector("textarea.composer-field").getBoundingClientRect();
       const top = document.elementFromPoint(field.left + 20, field.top + 10);
       return top?.closest(".composer") ? "composer" : (top?.outerHTML ?? "").slice(0, 80);`,
    );
    expect(reached).toBe("composer");
  });
});

describe("tool cards", () => {
  // A provider that numbers ids per answer ("call_0" at every step) and one that sends none:
  // each card still opens on its own call's result.
  it("show each call's own result whatever ids the provider sends", async () => {
    const step = (name: string, id?: string) =>
      eventsReply([
        chunk({ role: "assistant", content: null }),
        chunk({ tool_calls: [{ index: 0, id, type: "function", function: { name, arguments: "{}" } }] }),
        chunk({}, "tool_calls"),
      ]);
    each.fake.reply(
      "/chat/completions",
      step("prima_prova", "call_0"),
      step("seconda_prova", "call_0"),
      step("terza_prova"),
      textReply(["Fatto."]),
    );
    const gui = await each.start({ files: withProvider() });
    await (await gui.find("textarea.composer-field")).sendKeys("Prova", Key.ENTER);
    await gui.find(".message.assistant", "Fatto.");
    // Opened by the page's own click handler: a pointer click can land on the next card while the
    // list is still scrolling to the one opened before, which is not what this test is about.
    await gui.run("document.querySelectorAll('.tool-call .tool-head').forEach((head) => head.click())");
    const bodies = await gui.texts(".tool-call .tool-body");
    expect(bodies.map((text) => text.match(/Strumento sconosciuto: \w+/g))).toEqual([
      ["Strumento sconosciuto: prima_prova"],
      ["Strumento sconosciuto: seconda_prova"],
      ["Strumento sconosciuto: terza_prova"],
    ]);
  });
});

describe("a running chat in the list", () => {
  it("shows its running time as elsewhere in the chat", async () => {
    each.fake.reply(
      "/chat/completions",
      streamReply([`data: ${JSON.stringify(chunk({ role: "assistant", content: "Sto pensando" }))}\n\n`], {
        hang: true,
      }),
    );
    const gui = await each.start({ files: withProvider() });
    await (await gui.find("textarea.composer-field")).sendKeys("Pensa a lungo", Key.ENTER);
    const elapsed = await gui.find(".chat-row.running .elapsed");
    await gui.waitUntil(
      `return /^[1-9]\\d* sec$/.test(document.querySelector(".chat-row.running .elapsed")?.textContent ?? "")`,
    );
    expect(await elapsed.getText()).toMatch(/^\d+ sec$/);
    // On one line: the clock beside the figures, not above them.
    const line = await gui.run<{ clock: DOMRect; text: DOMRect; rows: number }>(
      `const box = document.querySelector(".chat-row.running .elapsed");
       const range = document.createRange();
       range.selectNodeContents(box.lastChild);
       const rows = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
       return { clock: box.querySelector("svg").getBoundingClientRect().toJSON(), text: range.getBoundingClientRect().toJSON(), rows };`,
    );
    expect(line.rows).toBe(1);
    expect(line.clock.right).toBeLessThanOrEqual(line.text.left + 1);
    expect(line.clock.bottom).toBeGreaterThan(line.text.top);
    expect(line.clock.top).toBeLessThan(line.text.bottom);
    await gui.click("Ferma");
  });
});
