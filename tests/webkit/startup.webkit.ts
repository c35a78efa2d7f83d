// First run of the real program in WebKitGTK: the layout on an empty data folder, the default
// settings written, and the chats of a seeded data folder listed newest first.
import { afterEach, describe, expect, it } from "vitest";
import { startGui, type GuiSession } from "./support/session";

let gui: GuiSession | undefined;

afterEach(async () => {
  await gui?.close();
  gui = undefined;
});

describe("first run", () => {
  it("reaches the layout, writes the default settings and asks for a provider", async () => {
    gui = await startGui();
    expect(await gui.run("return document.querySelector('.splash') === null")).toBe(true);
    const banner = await gui.find(".chat-banner");
    expect(await banner.getText()).toContain("Configura almeno un provider (URL base e chiave API) per iniziare.");
    await gui.waitUntil("return document.activeElement?.matches('textarea.composer-field')");
    expect(gui.readData("config.json")).toMatchObject({ providers: [{ id: "default" }], defaultModel: "" });
    await gui.screenshot("webkit-first-run");
  });
});
