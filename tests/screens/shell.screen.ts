// The application shell in a real browser: start-up, its error with retry, navigation, the
// chat list, dialogs and a desktop notification from a scheduled task.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { textReply } from "../fake-openai";
import { useFakeProvider } from "./support/provider";
import { readData, startScreenSession, type ScreenSession } from "./support/browser";
import type { ShownNotification, TestWindow } from "./support/testWindow";

let session: ScreenSession;

beforeAll(async () => {
  session = await startScreenSession();
});

afterAll(async () => {
  await session?.close();
});

interface ChatFile {
  id: string;
  title: string;
  updatedAt: number;
  spaceId?: string;
  [key: string]: unknown;
}

function chat(id: string, title: string, updatedAt: number, extra: Record<string, unknown> = {}): ChatFile {
  return {
    id,
    title,
    messages: [{ id: `${id}-u`, role: "user", content: "ciao", createdAt: updatedAt }],
    createdAt: updatedAt,
    updatedAt,
    ...extra,
  };
}

function chatFiles(...chats: ChatFile[]): Record<string, unknown> {
  const files: Record<string, unknown> = {};
  for (const c of chats) files[`chats/${c.id}.json`] = c;
  files["chats/index.json"] = chats.map((c) => ({
    id: c.id,
    title: c.title,
    updatedAt: c.updatedAt,
    spaceId: c.spaceId,
  }));
  return files;
}

describe("start-up", () => {
  it("reaches the layout: no splash left, chats newest first, the preview banner", async () => {
    const page = await session.open(chatFiles(chat("a", "Vecchia chat", 1000), chat("b", "Chat recente", 2000)));
    await page.locator(".app-shell").waitFor();
    expect(await page.locator(".splash").count()).toBe(0);
    expect(await page.locator(".chat-row .chat-title").allTextContents()).toEqual(["Chat recente", "Vecchia chat"]);
    expect(await page.locator(".info-banner").textContent()).toBe(
      "Anteprima nel browser: cartelle e server MCP sono simulati o non disponibili.",
    );
    // A first start writes the default settings.
    expect(await readData(page, "config.json")).toMatchObject({ providers: [{ id: "default" }], defaultModel: "" });
    await page.screenshot({ path: "test-results/screens-layout.png" });
    await page.close();
  });

  it("shows the load failure with a retry that goes on to the layout", async () => {
    const page = await session.open({}, { "pelmora-test:fail-start": "1" });
    const error = page.locator(".start-error");
    await error.waitFor();
    expect(await error.locator(".start-error-title").textContent()).toBe(
      "Pelmora non è riuscito a caricare i dati all'avvio.",
    );
    expect(await error.locator(".start-error-text").textContent()).toContain("Caricamento simulato non riuscito");
    expect(await page.locator(".app-shell").count()).toBe(0);
    await error.getByRole("button", { name: "Riprova" }).click();
    await page.locator(".app-shell").waitFor();
    expect(await page.locator(".start-error").count()).toBe(0);
    await page.close();
  });
});

describe("navigation", () => {
  it("switches views from the rail, hides views of features that are off, and Ctrl+B hides the chat list", async () => {
    const page = await session.open({
      "config.json": {
        providers: [{ id: "default", name: "", baseUrl: "", apiKey: "" }],
        defaultModel: "",
        mcpServers: {},
        features: { tasks: false },
      },
    });
    await page.locator(".app-shell").waitFor();
    const host = page.locator(".page-host");
    expect(await host.getAttribute("data-view")).toBe("chat");
    const rail = page.locator("nav.rail");
    expect(await rail.getByRole("button", { name: "Attività" }).count()).toBe(0);
    expect(await rail.locator("[data-view]").evaluateAll((els) => els.map((e) => e.getAttribute("data-view")))).toEqual(
      ["assistants", "knowledge", "skills", "memory", "mcp", "providers"],
    );

    for (const [label, view] of [
      ["Provider", "providers"],
      ["Impostazioni", "settings"],
      ["Knowledge", "knowledge"],
      ["Chat", "chat"],
    ]) {
      await rail.getByRole("button", { name: label, exact: true }).click();
      expect(await host.getAttribute("data-view")).toBe(view);
      expect(await rail.locator(".rail-button.active").getAttribute("aria-label")).toBe(label);
    }

    await page.keyboard.press("Control+b");
    await page.locator(".sidebar").waitFor({ state: "detached" });
    expect(await readData(page, "config.json")).toMatchObject({ sidebarHidden: true });
    // "Chat" on the rail brings the list back.
    await rail.getByRole("button", { name: "Chat", exact: true }).click();
    await page.locator(".sidebar").waitFor();
    expect(((await readData(page, "config.json")) as { sidebarHidden?: boolean }).sidebarHidden).toBeUndefined();
    await page.close();
  });

  it("moves a chat into a new workspace by dragging and renames a chat in place", async () => {
    const page = await session.open(chatFiles(chat("a", "Da spostare", 1000)));
    await page.locator(".app-shell").waitFor();
    await page.getByRole("button", { name: "Workspace" }).click();
    const field = page.locator(".space-head .rename-field");
    await field.fill("Sito");
    await field.press("Enter");
    await page.locator(".space-name", { hasText: "Sito" }).waitFor();
    expect(await page.locator(".space-group .drop-hint").textContent()).toBe("Trascina qui una chat");

    await page.locator(".chat-row[data-chat=a]").dragTo(page.locator(".space-group"));
    await page.locator(".space-group .chat-row[data-chat=a]").waitFor();
    const spaces = (await readData<{ id: string; name: string }[]>(page, "spaces.json"))!;
    expect(spaces.map((s) => s.name)).toEqual(["Sito"]);
    expect(await readData(page, "chats/a.json")).toMatchObject({ spaceId: spaces[0].id });

    await page.locator(".chat-row[data-chat=a] .chat-title").dblclick();
    await page.locator(".chat-row .rename-field").fill("  Nuovo titolo ");
    await page.locator(".chat-row .rename-field").press("Enter");
    await page.locator(".chat-title", { hasText: "Nuovo titolo" }).waitFor();
    expect(await readData(page, "chats/a.json")).toMatchObject({ title: "Nuovo titolo" });
    await page.close();
  });
});

describe("dialogs", () => {
  it("shows confirmations one at a time; Escape answers no; a danger dialog focuses cancel", async () => {
    const page = await session.open();
    await page.locator(".app-shell").waitFor();
    await page.evaluate(() => {
      const hooks = (window as unknown as TestWindow).pelmoraPreview;
      (window as unknown as TestWindow).answers = [];
      hooks
        .askConfirm("Prima domanda?\nSeconda riga")
        .then((v: boolean) => (window as unknown as TestWindow).answers.push(["prima", v]));
      hooks
        .askConfirm("Eliminare tutto?", { title: "Attenzione", confirmLabel: "Elimina", danger: true })
        .then((v: boolean) => (window as unknown as TestWindow).answers.push(["seconda", v]));
    });
    const dialog = page.getByRole("alertdialog");
    expect(await dialog.locator("h2").textContent()).toBe("Conferma");
    expect(await dialog.locator(".dialog-message").innerText()).toBe("Prima domanda?\nSeconda riga");
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Sì");
    await page.keyboard.press("Escape");

    await dialog.locator("h2", { hasText: "Attenzione" }).waitFor();
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Annulla");
    await dialog.getByRole("button", { name: "Elimina" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await page.evaluate(() => (window as unknown as TestWindow).answers)).toEqual([
      ["prima", false],
      ["seconda", true],
    ]);
    await page.close();
  });

  it("shows an approval over the layout and answers it", async () => {
    const page = await session.open();
    await page.locator(".app-shell").waitFor();
    await page.evaluate(() => {
      (window as unknown as TestWindow).pelmoraPreview
        .confirm({ kind: "write", path: "note.md", before: "uno\n", after: "uno\ndue\n" })
        .then((v: boolean) => ((window as unknown as TestWindow).approved = v));
    });
    const dialog = page.locator(".approval-dialog");
    await dialog.waitFor();
    expect(await dialog.locator("h2").textContent()).toBe("Approvare questa modifica?");
    await dialog.getByRole("button", { name: "Approva", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await page.evaluate(() => (window as unknown as TestWindow).approved)).toBe(true);
    await page.close();
  });
});

describe("notifications", () => {
  const fake = useFakeProvider(() => session);

  it("a due scheduled task runs at start and, with the window in the background, notifies its answer", async () => {
    fake.provider.models = [{ id: "fake-model", object: "model" }];
    fake.provider.reply("/chat/completions", textReply(["Tutto ", "**fatto**"]));
    const now = Date.now();
    const init = () => {
      const shown: ShownNotification[] = [];
      (window as unknown as TestWindow).shownNotifications = shown;
      Document.prototype.hasFocus = () => false;
      (window as unknown as TestWindow).Notification = class {
        static permission = "granted";
        static requestPermission = async () => "granted";
        constructor(title: string, options?: { body?: string }) {
          shown.push({ title, body: options?.body });
        }
      };
    };
    const page = await session.open(
      {
        "config.json": {
          providers: [{ id: "p1", name: "Finto", baseUrl: `${session.server.origin}/v1`, apiKey: "" }],
          defaultModel: "p1::fake-model",
          mcpServers: {},
        },
        "tasks/t1.json": {
          id: "t1",
          name: "Resoconto",
          prompt: "Scrivi il resoconto",
          startAt: now - 60_000,
          repeat: "none",
          every: 1,
          enabled: true,
          chatId: "c-task",
          mcpServers: [],
          skills: [],
          createdAt: now - 120_000,
          updatedAt: now - 120_000,
          nextRunAt: now - 60_000,
        },
      },
      {},
      init,
    );
    await page.waitForFunction(() => (window as unknown as TestWindow).shownNotifications.length > 0, undefined, {
      timeout: 15_000,
    });
    expect(await page.evaluate(() => (window as unknown as TestWindow).shownNotifications)).toEqual([
      { title: "Attività completata: Resoconto", body: "Tutto fatto" },
    ]);
    // The task's chat appears in the list with the task mark.
    await page.locator(".chat-row[data-chat=c-task] .chat-title", { hasText: "Resoconto" }).waitFor();
    expect(await readData(page, "tasks/t1.json")).not.toHaveProperty("nextRunAt");
    await page.close();
  });
});
