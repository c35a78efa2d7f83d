// What a turn left behind, in a real browser: the summary box under its answer, the changes
// panel with a diff, the memory box; and the memory page listing MEMORY.md and deleting an item.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { DATA_PREFIX, startScreenSession, type ScreenSession } from "./support/browser";

let session: ScreenSession;

beforeAll(async () => {
  session = await startScreenSession();
});

afterAll(async () => {
  await session?.close();
});

const ROOT = "/home/utente/sito";

const chat = {
  id: "c1",
  title: "Sistema il sito",
  workspace: ROOT,
  createdAt: 1_000,
  updatedAt: 100_000,
  messages: [
    { id: "u1", role: "user", content: "Aggiungi una pagina contatti e aggiorna il menu", createdAt: 1_000 },
    {
      id: "a1",
      role: "assistant",
      content: "",
      model: "p1::m",
      createdAt: 2_000,
      toolCalls: [
        {
          id: "t1",
          name: "write_file",
          arguments: JSON.stringify({ path: "contatti.html", content: "<h1>Contatti</h1>" }),
        },
        { id: "t2", name: "edit_file", arguments: JSON.stringify({ path: "menu.html" }) },
        { id: "t3", name: "run_command", arguments: JSON.stringify({ command: "npm test" }) },
        {
          id: "t4",
          name: "remember",
          arguments: JSON.stringify({ text: "Il sito usa HTML statico", scope: "project" }),
        },
      ],
    },
    { id: "r1", role: "tool", toolCallId: "t1", toolName: "write_file", content: "ok", createdAt: 2_100 },
    { id: "r2", role: "tool", toolCallId: "t2", toolName: "edit_file", content: "ok", createdAt: 2_200 },
    {
      id: "r3",
      role: "tool",
      toolCallId: "t3",
      toolName: "run_command",
      content: "1 test fallito",
      createdAt: 2_300,
      error: "exit 1",
    },
    { id: "r4", role: "tool", toolCallId: "t4", toolName: "remember", content: "Ricordo salvato", createdAt: 2_400 },
    {
      id: "a2",
      role: "assistant",
      content: "Ho aggiunto la pagina contatti.",
      model: "p1::m",
      createdAt: 3_000,
      endedAt: 66_000,
    },
  ],
  changes: [
    { path: "contatti.html", before: null, after: "<h1>Contatti</h1>\n", turnId: "u1", root: ROOT, at: 2_100 },
    {
      path: "menu.html",
      before: "<a>Home</a>\n",
      after: "<a>Home</a>\n<a>Contatti</a>\n",
      turnId: "u1",
      root: ROOT,
      at: 2_200,
    },
  ],
  memoryChanges: [
    {
      turnId: "u1",
      scope: "project",
      root: ROOT,
      action: "add",
      text: "Il sito usa HTML statico",
      before: null,
      after: "- Il sito usa HTML statico\n",
      at: 2_400,
    },
  ],
};

async function openChat(page: Page, title: string) {
  await page.locator(".chat-row", { hasText: title }).click();
  await page.locator(".chat-title-button", { hasText: title }).waitFor();
}

describe("a turn's traces in the chat", () => {
  it("sums the turn up, opens its details and the changes panel with a diff", async () => {
    const page = await session.open({
      [`chats/${chat.id}.json`]: chat,
      "chats/index.json": [{ id: chat.id, title: chat.title, updatedAt: chat.updatedAt, workspace: ROOT }],
    });
    await openChat(page, chat.title);

    const box = page.locator(".turn-summary");
    expect(await box.count()).toBe(1);
    // The token count and the duration are the summary's; remember is not counted as a tool.
    expect(await box.locator(".turn-summary-toggle").textContent()).toBe(
      "2 file modificati·1 comando·2 strumenti·1 ricordo·1 min 5 s",
    );
    await box.locator(".turn-summary-toggle").click();
    expect(await box.locator(".turn-file").allTextContents()).toEqual(["contatti.htmlnuovo", "menu.htmlmodificato"]);
    expect(await box.locator(".turn-command").textContent()).toBe("$ npm testnon riuscito");
    expect(await box.getByRole("button", { name: "Annulla" }).isEnabled()).toBe(true);

    const memory = page.locator(".memory-box");
    expect(await memory.locator(".memory-box-head").textContent()).toContain("Memoria aggiornata1 modifica");
    expect(await memory.locator(".memory-row").textContent()).toBe(" RicordatoProgettoIl sito usa HTML statico");

    // A file of the summary opens the panel; the header pill closes it again.
    expect(await page.locator(".changes-panel").count()).toBe(0);
    await box.locator(".turn-file", { hasText: "menu.html" }).click();
    const panel = page.locator(".changes-panel");
    expect(await panel.locator(".change-prompt").textContent()).toBe(
      "«Aggiungi una pagina contatti e aggiorna il menu»",
    );
    expect(await panel.locator(".change-path").allTextContents()).toEqual(["contatti.html", "menu.html"]);
    await panel.locator(".change-toggle", { hasText: "menu.html" }).click();
    expect(await panel.locator(".diff-view > div").allTextContents()).toEqual(["  <a>Home</a>", "+ <a>Contatti</a>"]);
    expect(await panel.locator(".diff-add").count()).toBe(1);
    await page.screenshot({ path: "test-results/screens-turn-changes.png" });

    await page.locator(".chat-pills").getByRole("button", { name: "2 file modificati" }).click();
    expect(await panel.count()).toBe(0);
    await page.close();
  });
});

describe("memory page", () => {
  it("lists the items of MEMORY.md and deletes one held down", async () => {
    const page = await session.open({
      "MEMORY.md": "# Memoria di Pelmora\n\n- Preferisco risposte brevi\n- Uso Linux\n\nNote a mano\n",
    });
    await page.locator("nav.rail").getByRole("button", { name: "Memoria", exact: true }).click();
    const rows = page.locator(".memory-page .memory-item");
    await rows.first().waitFor();
    expect(await rows.locator(".row-name").allTextContents()).toEqual(["Preferisco risposte brevi", "Uso Linux"]);

    const hold = rows.nth(0).getByRole("button", { name: "Elimina (tieni premuto)" });
    await hold.hover();
    await page.mouse.down();
    await page.waitForTimeout(1_700);
    await page.mouse.up();
    await expect.poll(() => rows.locator(".row-name").allTextContents()).toEqual(["Uso Linux"]);
    const stored = await page.evaluate((key) => localStorage.getItem(key), `${DATA_PREFIX}MEMORY.md`);
    expect(stored).toBe("# Memoria di Pelmora\n\n- Uso Linux\n\nNote a mano\n");

    await page.getByPlaceholder("Es. Preferisco risposte brevi, in italiano.").fill("uso linux");
    await page.getByRole("button", { name: "Aggiungi ricordo" }).click();
    await page.getByText("Questo ricordo c'è già.").waitFor();
    await page.close();
  });
});
