// A long chat the program wrote opens from its tail in the real program: its last messages show
// first, then the whole chat takes their place at the same spot; its start can be scrolled to,
// and a message sent then goes on from the whole chat, which is stored whole.
import { describe, expect, it } from "vitest";
import { startFakeOpenAI, textReply } from "../fake-openai";
import { runInPage } from "../support/pageProbe";
import { longChat } from "../../bench/support";

const COUNT = 10_000;

const SCRIPT = `
  const list = () => document.querySelector(".message-list");
  const height = () => parseFloat(document.querySelector(".message-rows")?.style.height ?? "0");
  const row = await waitFor(() => document.querySelector('[data-chat="lunga"]'));
  row.click();
  // The first rows drawn: the chat's last message, then the rows above it (its question among
  // them) in later tasks, in a list that holds only the tail.
  await waitFor(() => document.querySelector(".message-list .message"), 60000);
  const last = await waitFor(() => document.body.textContent.includes("Domanda numero ${COUNT / 2 - 1}"), 60000);
  const first = { height: height(), last };
  // Then the whole chat, still at its end.
  await waitFor(() => height() > ${COUNT} * 50, 60000);
  await frame();
  const el = list();
  const atEnd = el.scrollHeight - el.scrollTop - el.clientHeight < 80;
  // Its start, by scrolling up.
  el.scrollTop = 0;
  await waitFor(() => document.body.textContent.includes("Domanda numero 0:"), 30000);
  // A message sent now.
  const field = document.querySelector(".composer-field");
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
  field.focus();
  setter.call(field, "ancora una domanda");
  field.dispatchEvent(new InputEvent("input", { bubbles: true }));
  await frame();
  field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
  await waitFor(() => [...document.querySelectorAll(".message.assistant")].some((m) => m.textContent.includes("risposta finta")), 60000);
  await waitFor(() => !document.querySelector(".send-button.stop"), 60000);
  // What the file holds once the turn is stored.
  const stored = async () => {
    const reply = await fetch("pelmora://localhost/__ipc/fs_read", {
      method: "POST",
      headers: { "content-type": "application/json", "x-pelmora-token": window.__PELMORA__.token },
      body: JSON.stringify({ root: null, path: "chats/lunga.json" }),
    });
    return JSON.parse(await reply.json()).messages.length;
  };
  let messages = await stored();
  for (let i = 0; i < 100 && messages <= ${COUNT}; i++) {
    await sleep(100);
    messages = await stored();
  }
  return { first, atEnd, messages };`;

describe("a long chat opened from its tail", () => {
  it("shows its last messages first, then the whole chat, which scrolls to its start and takes a send", async () => {
    const fake = await startFakeOpenAI();
    try {
      fake.models = [{ id: "fake-model", object: "model" }];
      fake.reply("/chat/completions", textReply(["risposta finta"]));
      const files = {
        "config.json": {
          providers: [{ id: "fake", name: "Finto", baseUrl: fake.baseUrl, apiKey: "" }],
          defaultModel: "fake::fake-model",
          contextWindow: 10_000_000,
          mcpServers: {},
        },
      };
      const { value } = await runInPage<{
        first: { height: number; last: boolean };
        atEnd: boolean;
        messages: number;
      }>(SCRIPT, { chats: [longChat("lunga", COUNT)], files, tails: true, timeoutMs: 120_000 });
      // The first rows drawn came from the tail: its list is a window or two high, not the whole chat.
      expect(value.first.last).toBe(true);
      expect(value.first.height).toBeLessThan(COUNT * 10);
      expect(value.atEnd).toBe(true);
      // The turn was stored on the whole chat: its question and answer after every earlier message.
      expect(value.messages).toBe(COUNT + 2);
    } finally {
      await fake.close();
    }
  }, 240_000);
});
