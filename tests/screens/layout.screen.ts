// The frame in a real browser: the update offer above the screen, and every rail page shown
// without a page error, the sidebar's workspace actions reachable and nothing drawn over them.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startScreenSession, type ScreenSession } from "./support/browser";
import { DIST } from "./support/server";
import type { TestWindow } from "./support/testWindow";

let session: ScreenSession;

beforeAll(async () => {
  session = await startScreenSession();
});

afterAll(async () => {
  await session?.close();
});

/** Page errors and console errors, gathered from the moment the tab opens. */
function collectErrors(page: Page): string[] {
  const errors: string[] = [];
  page.on("pageerror", (err) => errors.push(`pageerror: ${err.message}`));
  page.on("console", (msg) => {
    if (msg.type() === "error") errors.push(`console: ${msg.text()}`);
  });
  return errors;
}

async function offer(page: Page, manifest: Record<string, string>): Promise<void> {
  await page.evaluate((m) => (window as unknown as TestWindow).pelmoraPreview.offerUpdate(m), manifest);
}

describe("update card", () => {
  it("shows the offer with its notes, reports an install failure in the card, and is dismissed", async () => {
    const page = await session.open();
    await page.locator(".app-shell").waitFor();
    // The installer is a file the preview server has; its digest is what the card checks.
    const sha256 = createHash("sha256")
      .update(readFileSync(join(DIST, "icon.png")))
      .digest("hex");
    const base = { url: `${session.server.origin}/icon.png`, signature: "c2ln", notes: "- **Più veloce** all'avvio" };
    await offer(page, { ...base, version: "9.0.0", sha256: "0".repeat(64) });

    const card = page.getByRole("region", { name: "Nuova versione di Pelmora" });
    await card.waitFor();
    expect(await card.locator(".update-card-text").innerText()).toBe(
      "Nuova versione di Pelmora v9.0.0\nFirma e integrità vengono verificate prima di installare.",
    );
    // The notes start collapsed and open as Markdown.
    expect(await card.locator(".markdown").isVisible()).toBe(false);
    await card.getByText("Novità").click();
    expect(await card.locator(".markdown strong").textContent()).toBe("Più veloce");
    await page.screenshot({ path: "test-results/layout-update-card.png" });

    // A wrong digest, then (a newer offer, a fresh card) the preview's refusal to run an
    // installer: each shown in the card, with the buttons back for another try.
    for (const [version, digest, message] of [
      ["9.0.0", "0".repeat(64), "Aggiornamento non valido: il file scaricato non corrisponde."],
      ["9.0.1", sha256, "Disponibile solo nell'app desktop"],
    ]) {
      if (version !== "9.0.0") await offer(page, { ...base, version, sha256: digest });
      await card.getByRole("button", { name: "Aggiorna" }).click();
      await card.getByRole("alert").filter({ hasText: message }).waitFor();
      expect(await card.getByRole("progressbar").count()).toBe(0);
      expect(await card.locator(".update-card-version").textContent()).toBe(`v${version}`);
    }

    await card.getByRole("button", { name: "Più tardi" }).click();
    await card.waitFor({ state: "detached" });
    await page.close();
  });
});

describe("rail pages", () => {
  it("shows every page in both colour schemes without a page error", async () => {
    const page = await session.open();
    const errors = collectErrors(page);
    await page.locator(".app-shell").waitFor();
    const rail = page.locator("nav.rail");
    const views = await rail.locator("[data-view]").evaluateAll((els) => els.map((e) => e.getAttribute("data-view")!));
    expect(views).toEqual(expect.arrayContaining(["assistants", "knowledge", "skills", "tasks", "mcp", "providers"]));
    const buttons = [
      ["chat", rail.getByRole("button", { name: "Chat", exact: true })],
      ...views.map((view) => [view, rail.locator(`[data-view="${view}"]`)] as const),
      ["settings", rail.getByRole("button", { name: "Impostazioni", exact: true })],
    ] as const;

    for (const scheme of ["light", "dark"] as const) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [view, button] of buttons) {
        await button.click();
        await page.locator(`.page-host[data-view="${view}"]`).waitFor();
        await page.screenshot({ path: `test-results/layout-${view}-${scheme}.png` });
      }
    }
    expect(errors).toEqual([]);
    await page.close();
  });

  it("keeps an empty workspace's drop hint in place and its actions clickable", async () => {
    const page = await session.open({ "spaces.json": [{ id: "w1", name: "Sito", createdAt: 1, updatedAt: 1 }] });
    await page.locator(".app-shell").waitFor();
    const hint = page.locator(".space-group .drop-hint");
    const before = await hint.boundingBox();
    // Showing the actions on hover moves nothing below the head.
    await page.locator(".space-head", { hasText: "Sito" }).hover();
    expect(await hint.boundingBox()).toEqual(before);
    // A plain click (no forcing) reaches the settings button.
    await page.getByTitle("Impostazioni del workspace").click({ timeout: 3000 });
    await page.getByRole("dialog", { name: "Workspace «Sito»" }).waitFor();
    await page.close();
  });

  it("draws a labelled hold button's icon beside its label, not under the ring", async () => {
    const page = await session.open({
      "config.json": {
        providers: [{ id: "default", name: "", baseUrl: "", apiKey: "" }],
        defaultModel: "",
        mcpServers: {},
        telegram: { token: "1:x" },
      },
    });
    await page.locator(".app-shell").waitFor();
    await page.getByRole("button", { name: "Impostazioni", exact: true }).click();
    await page.getByRole("tab", { name: "Telegram" }).click();
    const button = page.locator(".hold-button.with-label", { hasText: "Rimuovi bot" });
    const icon = (await button.locator(".hold-ring > svg.icon").boundingBox())!;
    const label = (await button.locator(".hold-label").boundingBox())!;
    expect(icon.x + icon.width).toBeLessThanOrEqual(label.x);
    expect(icon.width).toBeGreaterThan(0);
    await page.close();
  });
});
