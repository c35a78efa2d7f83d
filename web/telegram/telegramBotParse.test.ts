// The bot's pure pieces: commands in a message, pairing codes and links, and the power
// switches that follow the pairing.
import { describe, expect, it } from "vitest";
import { newPairingCode, pairingLink, parseBotCommand, PAIRING_ALPHABET } from "./telegramBotParse";
import { followPairing } from "./telegramBotPower";
import type { BotStatus } from "./telegramBotTypes";

describe("parseBotCommand", () => {
  it.each([
    ["/help", { name: "help", args: "" }],
    ["  /STOP@Any_Other_Bot  ", { name: "stop", args: "" }],
    ["/Model@pelmora_bot gpt-4o", { name: "model", args: "gpt-4o" }],
    ["/start  abc\nDEF ", { name: "start", args: "abc\nDEF" }],
    ["/123", undefined],
    ["/home/user/file.txt leggi", undefined],
    ["ciao /help", undefined],
    ["/stop@", undefined],
  ])("%j", (text, want) => {
    expect(parseBotCommand(text)).toEqual(want);
  });
});

describe("pairing codes", () => {
  it("are ten characters of the alphabet, different each time, and go into the deep link", () => {
    const codes = new Set(Array.from({ length: 50 }, newPairingCode));
    expect(codes.size).toBe(50);
    for (const code of codes) expect(code).toMatch(new RegExp(`^[${PAIRING_ALPHABET}]{10}$`));
    expect(PAIRING_ALPHABET).toHaveLength(32);
    expect(pairingLink("pelmora_bot", "ABCDEFGH23")).toBe("https://t.me/pelmora_bot?start=ABCDEFGH23");
  });
});

describe("followPairing", () => {
  it("sends each switch once, then only on a change, and keeps the PC awake only when allowed", () => {
    const calls: string[] = [];
    const power = followPairing({
      setCloseToTray: async (on) => void calls.push(`tray ${on}`),
      keepAwake: async (on) => {
        calls.push(`awake ${on}`);
        if (on) throw new Error("no logind");
      },
    });
    const paired: BotStatus = { state: "paired", bot: "b", user: "@u" };
    power.update({ state: "off" }, undefined);
    power.update({ state: "starting" }, { token: "t" });
    power.update(paired, { token: "t" });
    power.update(paired, { token: "t", keepAwake: false });
    power.update({ state: "error", message: "x" }, { token: "t" });
    expect(calls).toEqual(["tray false", "awake false", "tray true", "awake true", "awake false", "tray false"]);
  });
});
