// The settings page in a real browser on the preview's data folder: a change is kept across a
// reload, a refused number goes back, the problems of config.json, the Telegram tab's setup.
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

async function openSettings(page: Page): Promise<void> {
  await page.locator(".app-shell").waitFor();
  await page.locator("nav.rail").getByRole("button", { name: "Impostazioni", exact: true }).click();
  await page.locator(".settings-page").waitFor();
}

describe("settings page", () => {
  it("keeps a switch and a limit across a reload, and puts back a refused number", async () => {
    const page = await session.open();
    await openSettings(page);
    const sounds = page.getByRole("switch", { name: "Suoni" });
    expect(await sounds.getAttribute("aria-checked")).toBe("true");
    await sounds.click();
    await expect.poll(() => readData(page, "config.json")).toMatchObject({ sounds: false });

    const steps = page.getByLabel("Passaggi massimi per turno");
    await steps.fill("1001");
    await steps.blur();
    expect(await steps.inputValue()).toBe("100");
    await steps.fill("250");
    await steps.blur();
    await expect.poll(() => readData(page, "config.json")).toMatchObject({ sounds: false, maxSteps: 250 });

    await page.reload();
    await openSettings(page);
    expect(await page.getByRole("switch", { name: "Suoni" }).getAttribute("aria-checked")).toBe("false");
    expect(await page.getByLabel("Passaggi massimi per turno").inputValue()).toBe("250");
    await page.close();
  });

  it("lists every problem of config.json and hides the reload notice meanwhile", async () => {
    const page = await session.open({
      "config.json": { providers: [], defaultModel: "", mcpServers: {}, maxSteps: 0, accent: "rosa" },
    });
    await openSettings(page);
    const problems = page.locator(".settings-banner.error");
    expect(await problems.locator("strong").textContent()).toBe("Problemi nel file config.json");
    expect(await problems.locator("li").count()).toBe(2);
    await page.getByRole("button", { name: "Ricarica config.json" }).click();
    await page.getByRole("button", { name: "Ricarica config.json" }).isEnabled();
    expect(await page.locator(".settings-banner.info").count()).toBe(0);
    await page.close();
  });
});

describe("Telegram tab", () => {
  it("shows the set-up steps without a token", async () => {
    const page = await session.open();
    await openSettings(page);
    await page.getByRole("tab", { name: "Telegram" }).click();
    expect(await page.locator(".settings-section").count()).toBe(1);
    expect(await page.locator(".settings-steps li").count()).toBe(3);
    expect(await page.getByText("Nell'anteprima del browser Telegram è solo di prova").count()).toBe(1);
    const connect = page.getByRole("button", { name: "Collega", exact: true });
    expect(await connect.isDisabled()).toBe(true);
    const token = page.getByLabel("Token del bot");
    expect(await token.getAttribute("type")).toBe("password");
    await token.fill("123:abc");
    expect(await connect.isDisabled()).toBe(false);
    await page.getByRole("button", { name: "Mostra" }).click();
    expect(await token.getAttribute("type")).toBe("text");
    await page.screenshot({ path: "test-results/screens-settings-telegram.png" });
    await page.close();
  });
});
