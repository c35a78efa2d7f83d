// The chat view in the browser preview (no model provider there): sending shows why nothing
// can run, the slash menu completes a command, and attachments stop at their limit.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { textReply } from "../fake-openai";
import { useFakeProvider } from "./support/provider";
import { readData, startScreenSession, type ScreenSession } from "./support/browser";

let session: ScreenSession;

beforeAll(async () => {
  session = await startScreenSession();
});

afterAll(async () => {
  await session?.close();
});

describe("chat page", () => {
  it("says no provider is configured and refuses to send, keeping the typed text", async () => {
    const page = await session.open();
    await page.locator(".chat-page").waitFor();
    expect(await page.locator(".chat-banner").textContent()).toContain(
      "Configura almeno un provider (URL base e chiave API) per iniziare.",
    );
    expect(await page.locator(".suggestion").count()).toBe(4);
    await page.locator(".suggestion").first().click();
    const field = page.locator("textarea.composer-field");
    expect(await field.inputValue()).toBe("Riassumi in cinque punti i contenuti della knowledge selezionata.");

    await field.fill("Ciao, come stai?");
    // The send button waits for a usable provider; Enter runs the send rules all the same.
    expect(await page.getByRole("button", { name: "Invia", exact: true }).isDisabled()).toBe(true);
    await field.press("Enter");
    expect(await page.locator(".error-banner").textContent()).toBe("Scegli un modello prima di inviare.");
    expect(await field.inputValue()).toBe("Ciao, come stai?");
    expect(await page.locator(".message").count()).toBe(0);
    await page.screenshot({ path: "test-results/screens-chat.png" });
    await page.close();
  });

  it("completes a slash command from its first letters and runs /help", async () => {
    const page = await session.open();
    const field = page.locator("textarea.composer-field");
    await field.waitFor();
    await field.pressSequentially("/mem");
    const menu = page.locator(".composer-menu");
    expect(await menu.locator(".menu-title").textContent()).toBe("Comandi");
    expect(await menu.locator(".menu-item.active .menu-label").textContent()).toBe("/memory");
    await field.press("Enter");
    expect(await field.inputValue()).toBe("/memory ");
    expect(await menu.count()).toBe(0);

    await field.fill("");
    await field.pressSequentially("/zzz");
    expect(await menu.locator(".menu-empty").textContent()).toBe("Nessun risultato");
    await field.press("Escape");
    expect(await menu.count()).toBe(0);

    await field.fill("/help");
    await field.press("Enter");
    expect(await page.locator(".info-line").textContent()).toContain("/new — Nuova chat");
    expect(await field.inputValue()).toBe("");
    await page.close();
  });

  it("attaches at most ten files and names the limit", async () => {
    const page = await session.open();
    await page.locator(".composer").waitFor();
    const files = Array.from({ length: 12 }, (_, i) => ({
      name: `nota${i}.txt`,
      mimeType: "text/plain",
      buffer: Buffer.from(`testo ${i}`),
    }));
    await page.locator('.composer input[type="file"]').setInputFiles(files);
    await page.locator(".pending-file").nth(9).waitFor();
    expect(await page.locator(".pending-file").count()).toBe(10);
    expect(await page.locator(".error-banner").textContent()).toBe("Puoi allegare al massimo 10 file per messaggio.");
    expect(await page.locator(".pending-file").first().getAttribute("title")).toBe("nota0.txt");
    await page.getByRole("button", { name: "Rimuovi file" }).first().click();
    expect(await page.locator(".pending-file").count()).toBe(9);
    await page.close();
  });
});

describe("a turn through a provider", () => {
  const fake = useFakeProvider(() => session);

  it("sends the typed message, shows the streamed answer and stores the chat", async () => {
    fake.provider.models = [{ id: "fake-model", object: "model" }];
    fake.provider.reply("/chat/completions", textReply(["Ciao ", "**a te**"]));
    const page = await session.open({
      "config.json": {
        providers: [{ id: "p1", name: "Finto", baseUrl: `${session.server.origin}/v1`, apiKey: "" }],
        defaultModel: "p1::fake-model",
        mcpServers: {},
      },
    });
    const field = page.locator("textarea.composer-field");
    await field.waitFor();
    await field.fill("Saluta");
    await field.press("Enter");
    await page.locator(".message.assistant strong", { hasText: "a te" }).waitFor();
    expect((await page.locator(".message.user .bubble").textContent())?.trim()).toBe("Saluta");
    expect(await field.inputValue()).toBe("");
    expect(await page.locator(".chat-title-button").textContent()).toBe("Saluta");
    await page.waitForFunction(() => Object.keys(localStorage).some((k) => k.endsWith("chats/index.json")));
    const index = await readData<{ title: string }[]>(page, "chats/index.json");
    expect(index?.map((c) => c.title)).toEqual(["Saluta"]);
    await page.screenshot({ path: "test-results/screens-chat-answer.png" });
    await page.close();
  });
});
