// Settings and the management pages in the real engine, on the program's own data folder:
// a switch and a limit kept across a restart, instructions saved with blanks around them, an
// assistant kept across a restart.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Key } from "selenium-webdriver";
import { afterEach, describe, expect, it } from "vitest";
import { startGui, type GuiSession } from "./support/session";

let gui: GuiSession | undefined;
let home: string | undefined;

afterEach(async () => {
  await gui?.close();
  gui = undefined;
  if (home) rmSync(home, { recursive: true, force: true });
  home = undefined;
});

/** The window on a home of this test's own, which a restart starts on again. */
async function start(): Promise<GuiSession> {
  home = mkdtempSync(join(tmpdir(), "pelmora-webkit-settings-"));
  gui = await startGui({ home });
  return gui;
}

/**
 * The program closed and started again on the same data folder: what it then shows was read
 * back from the files. (The window never reloads its page.)
 */
async function restart(): Promise<GuiSession> {
  await gui!.close();
  gui = await startGui({ home });
  return gui;
}

async function clearAndType(gui: GuiSession, label: string, text: string): Promise<void> {
  // As a person does it: select all, then type over it.
  const field = await gui.field(label);
  await field.click();
  await gui.driver.actions().keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).perform();
  await field.sendKeys(Key.BACK_SPACE, text);
}

describe("settings page", () => {
  it("keeps a switch and a limit across a restart, and puts back a refused number", async () => {
    gui = await start();
    await gui.rail("Impostazioni");
    const sounds = await gui.field("Suoni");
    expect(await sounds.getAttribute("aria-checked")).toBe("true");
    await sounds.click();
    await expect.poll(() => sounds.getAttribute("aria-checked")).toBe("false");

    await clearAndType(gui, "Passaggi massimi per turno", "1001");
    await (await gui.field("Passaggi massimi per turno")).sendKeys(Key.TAB);
    expect(await (await gui.field("Passaggi massimi per turno")).getAttribute("value")).toBe("100");
    await clearAndType(gui, "Passaggi massimi per turno", "250");
    await (await gui.field("Passaggi massimi per turno")).sendKeys(Key.TAB);
    await expect.poll(() => gui!.readData("config.json")).toMatchObject({ sounds: false, maxSteps: 250 });

    gui = await restart();
    await gui.rail("Impostazioni");
    expect(await (await gui.field("Suoni")).getAttribute("aria-checked")).toBe("false");
    expect(await (await gui.field("Passaggi massimi per turno")).getAttribute("value")).toBe("250");
  });

  it("says «Salvato» after saving instructions typed with blanks around them", async () => {
    gui = await startGui();
    await gui.rail("Impostazioni");
    await gui.click("Istruzioni");
    const field = await gui.find("textarea.settings-textarea");
    await field.sendKeys("  Rispondi in breve.  ");
    await gui.click("Salva", ".settings-page");
    await gui.button("Salvato", ".settings-page");
    await expect.poll(() => gui!.readData("config.json")).toMatchObject({ systemPrompt: "Rispondi in breve." });
    // Still there a moment later, once the stored text has come back trimmed.
    await gui.driver.sleep(500);
    expect(
      await gui.run(
        `return [...document.querySelectorAll(".settings-page button.primary")].map((b) => b.textContent.trim())`,
      ),
    ).toContain("Salvato");
    // An edit takes it away again.
    await field.sendKeys(" Sempre.");
    await gui.button("Salva", ".settings-page");
  });
});

describe("management pages", () => {
  it("keeps a new assistant across a restart and refuses a blank name", async () => {
    gui = await start();
    await gui.rail("Assistenti");
    await gui.click("Nuovo assistente");
    await gui.click("Salva");
    await gui.find(".error, [role=alert]", "Il nome è obbligatorio.");
    await (await gui.field("Nome")).sendKeys("  Revisore di testi ");
    await (await gui.field("Descrizione")).sendKeys("Corregge lo stile");
    await gui.click("Salva");
    await gui.button("Salvato");
    gui = await restart();
    await gui.rail("Assistenti");
    const card = await gui.find(".card", "Revisore di testi");
    expect(await card.getAttribute("textContent")).toContain("Corregge lo stile");
  });
});
