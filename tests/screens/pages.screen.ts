// The management pages and the workspace panel in a real browser on the preview's data folder:
// an assistant kept across a reload, the preview's demo skill installed and switched off, a
// provider added, workspace instructions saved when the panel closes.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { readData, startScreenSession, type ScreenSession } from "./support/browser";

let session: ScreenSession;

beforeAll(async () => {
  session = await startScreenSession();
});

afterAll(async () => {
  await session?.close();
});

async function openView(page: Page, name: string): Promise<void> {
  await page.locator(".app-shell").waitFor();
  await page.locator("nav.rail").getByRole("button", { name, exact: true }).click();
}

async function dataKeys(page: Page, prefix: string): Promise<string[]> {
  return page.evaluate((p) => Object.keys(localStorage).filter((k) => k.startsWith(p)), `brenvik-data:${prefix}`);
}

describe("management pages", () => {
  it("keeps a new assistant across a reload and refuses a blank name", async () => {
    const page = await session.open();
    await openView(page, "Assistenti");
    await page.getByRole("button", { name: "Nuovo assistente" }).click();
    await page.getByRole("button", { name: "Salva", exact: true }).click();
    await page.getByText("Il nome è obbligatorio.").waitFor();
    expect(await dataKeys(page, "assistants/")).toEqual([]);

    await page.getByLabel("Nome").fill("  Revisore di testi ");
    await page.getByLabel("Descrizione").fill("Corregge lo stile");
    await page.getByRole("button", { name: "Salva", exact: true }).click();
    await page.getByRole("button", { name: "Salvato", exact: true }).waitFor();
    const [key] = await dataKeys(page, "assistants/");
    expect(await readData(page, key.slice("brenvik-data:".length))).toMatchObject({
      name: "Revisore di testi",
      description: "Corregge lo stile",
    });

    await page.reload();
    await openView(page, "Assistenti");
    await page.locator(".card", { hasText: "Revisore di testi" }).waitFor();
    expect(await page.locator(".card", { hasText: "Revisore di testi" }).textContent()).toContain("Corregge lo stile");
    await page.close();
  });

  it("installs the preview's demo skill and switches it off", async () => {
    const page = await session.open();
    await openView(page, "Skill");
    await page.getByText("Nessuna skill installata.").waitFor();
    await page.getByRole("button", { name: "Installa da cartella" }).click();
    await page.getByText("Skill «esempio-skill» installata.").waitFor();
    const toggle = page.getByRole("switch", { name: "Skill «esempio-skill» attiva" });
    expect(await toggle.getAttribute("aria-checked")).toBe("true");
    await toggle.click();
    await expect.poll(() => readData(page, "config.json")).toMatchObject({ disabledSkills: ["esempio-skill"] });
    await page.close();
  });

  it("adds a provider entry, saved with a free id", async () => {
    const page = await session.open({
      "config.json": {
        providers: [{ id: "provider", name: "Locale", baseUrl: "http://127.0.0.1:9/v1", apiKey: "" }],
        defaultModel: "",
        mcpServers: {},
      },
    });
    await openView(page, "Provider");
    await page.getByRole("button", { name: "Aggiungi provider" }).click();
    const card = page.locator(".card.open").last();
    await card.getByLabel("Nome").fill("OpenRouter");
    await card.getByLabel("URL base").fill("https://openrouter.ai/api/v1");
    await card.getByText("Modifiche non salvate").waitFor();
    await card.getByRole("button", { name: "Salva", exact: true }).click();
    await expect
      .poll(() =>
        readData<{ providers: { id: string; name: string }[] }>(page, "config.json").then((c) =>
          c?.providers.map((p) => [p.id, p.name]),
        ),
      )
      .toEqual([
        ["provider", "Locale"],
        ["provider-2", "OpenRouter"],
      ]);
    await card.getByRole("button", { name: "Salvato", exact: true }).waitFor();
    await page.screenshot({ path: "test-results/pages-providers.png" });
    await page.close();
  });
});

describe("workspace panel", () => {
  it("saves instructions being edited when Escape closes it, and drops a blank name", async () => {
    const space = { id: "w1", name: "Sito", createdAt: 1, updatedAt: 1 };
    const page = await session.open({ "spaces.json": [space] });
    await page.locator(".app-shell").waitFor();
    // The empty workspace's drop hint lies over its head: the pointer goes there regardless.
    await page.locator(".space-head", { hasText: "Sito" }).hover({ force: true });
    await page.getByTitle("Impostazioni del workspace").click({ force: true });
    const panel = page.getByRole("dialog", { name: "Workspace «Sito»" });
    await panel.waitFor();
    await panel.getByLabel("Nome").fill("   ");
    await panel.getByLabel("Istruzioni del workspace").fill("  Tono formale. ");
    await page.keyboard.press("Escape");
    await panel.waitFor({ state: "detached" });
    await expect
      .poll(() => readData<(typeof space)[]>(page, "spaces.json"))
      .toMatchObject([{ id: "w1", name: "Sito", systemPrompt: "Tono formale." }]);
    await page.close();
  });
});
