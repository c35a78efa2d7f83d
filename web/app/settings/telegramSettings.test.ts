// The Telegram tab's view rules, the expiry line, keep-awake storage and the QR drawing.
import { describe, expect, it } from "vitest";
import qrcode from "qrcode-generator";
import { defaultConfig, type AppConfig, type TelegramConfig } from "../../storage/config";
import type { BotStatus } from "../state/types";
import { qrDrawing, QUIET_ZONE } from "./qrCode";
import { expiryText, keepAwakeOn, showVerified, telegramTabView, withKeepAwake } from "./telegramSettings";

const config = (telegram?: TelegramConfig, telegramFeature = true): AppConfig => ({
  ...defaultConfig(),
  ...(telegram ? { telegram } : {}),
  ...(telegramFeature ? {} : { features: { telegram: false } }),
});

const paired: BotStatus = { state: "paired", bot: "b", user: "@u" };
const pairing: BotStatus = { state: "pairing", bot: "b", code: "C", link: "https://t.me/b?start=C", expiresAt: 0 };
const off: BotStatus = { state: "off" };

describe("what the tab shows", () => {
  it.each([
    [
      "no token",
      config(),
      off,
      { setup: true, status: null, keepAwake: false, verify: false, unpair: false, remove: false },
    ],
    [
      "pairing",
      config({ token: "t" }),
      pairing,
      { setup: false, status: pairing, keepAwake: true, verify: true, unpair: false, remove: true },
    ],
    [
      "paired",
      config({ token: "t", chatId: 1 }),
      paired,
      { setup: false, status: paired, keepAwake: true, verify: true, unpair: true, remove: true },
    ],
    // Feature off: no status line, keep-awake or verify; unpair (stored pairing) and remove stay.
    [
      "feature off, paired",
      config({ token: "t", chatId: 1 }, false),
      off,
      { featureOff: true, status: null, keepAwake: false, verify: false, unpair: true, remove: true },
    ],
    ["feature off, not paired", config({ token: "t" }, false), off, { featureOff: true, unpair: false, remove: true }],
  ] as const)("%s", (_, cfg, status, expected) => {
    expect(telegramTabView(cfg, status, true)).toMatchObject(expected);
  });

  it("notes the browser preview", () => {
    expect(telegramTabView(config(), off, false).browserNote).toBe(true);
    expect(telegramTabView(config(), off, true).browserNote).toBe(false);
  });

  it("shows the verified line only while the bot is not in error", () => {
    expect(showVerified("ok", paired)).toBe(true);
    expect(showVerified("ok", { state: "error", message: "x" })).toBe(false);
    expect(showVerified("checking", paired)).toBe(false);
  });
});

describe("expiry line", () => {
  const now = 1_000_000;
  it.each([
    [600_000, "Il codice scade fra 10 minuti."],
    [120_000, "Il codice scade fra 2 minuti."],
    [61_000, "Il codice scade fra 2 minuti."],
    [60_000, "Il codice scade fra meno di un minuto."],
    [1, "Il codice scade fra meno di un minuto."],
    [-5_000, "Il codice scade fra meno di un minuto."],
  ])("%i ms left", (left, text) => {
    expect(expiryText(now + left, now)).toBe(text);
  });
});

it("keep-awake: off stores false, on removes the key", () => {
  const offCfg = withKeepAwake(config({ token: "t" }), false);
  expect(offCfg.telegram).toEqual({ token: "t", keepAwake: false });
  expect(keepAwakeOn(offCfg)).toBe(false);
  const onCfg = withKeepAwake(offCfg, true);
  expect(onCfg.telegram).toEqual({ token: "t" });
  expect(keepAwakeOn(onCfg)).toBe(true);
});

it("draws every dark module once, inside a quiet zone of 4", () => {
  const link = "https://t.me/pelmora_test_bot?start=AB12CD34";
  const reference = qrcode(0, "M");
  reference.addData(link, "Byte");
  reference.make();
  const count = reference.getModuleCount();
  let dark = 0;
  for (let r = 0; r < count; r++) for (let c = 0; c < count; c++) if (reference.isDark(r, c)) dark++;

  const drawing = qrDrawing(link);
  expect(drawing.viewSize).toBe(count + 2 * QUIET_ZONE);
  expect(drawing.dark).toBe(dark);
  // The finder pattern's corner sits at the quiet zone's edge.
  expect(drawing.path.startsWith(`M${QUIET_ZONE} ${QUIET_ZONE}h1v1h-1z`)).toBe(true);
  const xs = [...drawing.path.matchAll(/M(\d+) (\d+)/g)].flatMap((m) => [Number(m[1]), Number(m[2])]);
  expect(Math.min(...xs)).toBe(QUIET_ZONE);
  expect(Math.max(...xs)).toBe(count + QUIET_ZONE - 1);
});
