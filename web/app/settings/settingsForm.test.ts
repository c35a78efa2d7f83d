// The settings page's rules: tabs, the number fields' commits, the switches' storage and the
// accent keys, each checked through validateConfig so what is saved also loads back clean.
import { describe, expect, it } from "vitest";
import { defaultConfig, FEATURE_KEYS, type AppConfig } from "../../storage/config";
import { validateConfig } from "../../storage/validateConfig";
import {
  commitContextWindow,
  commitLimit,
  effectiveTab,
  FEATURE_ORDER,
  selectedAccent,
  selectedSkin,
  settingsTabs,
  withAccent,
  withFeature,
  withModelParams,
  withSwitch,
  withSystemPrompt,
} from "./settingsForm";

const base = (extra: Partial<AppConfig> = {}): AppConfig => ({ ...defaultConfig(), ...extra });

/** The saved config must load back unchanged and without messages. */
function roundTrip(config: AppConfig): AppConfig {
  const checked = validateConfig(JSON.parse(JSON.stringify(config)));
  expect(checked.errors).toEqual([]);
  return checked.config;
}

describe("tabs", () => {
  it("drops the params tab with its feature, and a selected params tab falls back to the all view", () => {
    const off = withFeature(base(), "params", false);
    expect(settingsTabs(base())).toEqual(["general", "features", "prompt", "params", "telegram"]);
    expect(settingsTabs(off)).toEqual(["general", "features", "prompt", "telegram"]);
    expect(effectiveTab("params", base())).toBe("params");
    expect(effectiveTab("params", off)).toBeNull();
    expect(effectiveTab("telegram", off)).toBe("telegram");
  });

  it("lists every feature once", () => {
    expect([...FEATURE_ORDER].sort()).toEqual([...FEATURE_KEYS].sort());
  });
});

describe("number fields", () => {
  it.each([
    ["0", null],
    ["abc", null],
    ["", null],
    ["2.5", null],
    ["1001", null],
    ["1000", 1000],
    [" 1 ", 1],
  ])("maxSteps typed %j saves %j", (text, saved) => {
    const next = commitLimit(base({ maxSteps: 40 }), "maxSteps", text);
    expect(next?.maxSteps ?? null).toBe(saved);
    if (next) expect(roundTrip(next).maxSteps).toBe(saved);
  });

  it.each([
    ["2500.4", 2500],
    ["128000", 128000],
    ["0.3", 1],
    ["0", null],
    ["-5", null],
    ["molti", null],
  ])("context window typed %j saves %j", (text, saved) => {
    const next = commitContextWindow(base(), text);
    expect(next?.contextWindow ?? null).toBe(saved);
    if (next) expect(roundTrip(next).contextWindow).toBe(saved);
  });
});

describe("switches", () => {
  it.each([
    ["autoApproveDefault", true, true],
    ["autoApproveDefault", false, undefined],
    ["memoryConfirm", true, true],
    ["memoryConfirm", false, undefined],
    ["memoryDefault", false, false],
    ["memoryDefault", true, undefined],
    ["autoUpdate", false, false],
    ["autoUpdate", true, undefined],
    ["notifications", false, false],
    ["notifications", true, true],
    ["sounds", true, true],
    ["allowCommands", false, false],
  ] as const)("%s switched to %s stores %j", (key, on, stored) => {
    const next = roundTrip(withSwitch(base({ [key]: !on }), key, on));
    expect(next[key]).toBe(stored);
    expect(key in next).toBe(stored !== undefined);
  });

  it("writes a feature switched on as true and keeps the others", () => {
    const next = roundTrip(withFeature(base({ features: { mcp: false, memory: false } }), "mcp", true));
    expect(next.features).toEqual({ mcp: true, memory: false });
  });
});

describe("accent", () => {
  it("indigo removes the key; a skin is stored and marks no accent swatch", () => {
    const indigo = roundTrip(withAccent(base({ accent: "coral" }), "indigo"));
    expect("accent" in indigo).toBe(false);
    expect(selectedAccent(indigo)).toBe("indigo");

    const ocean = roundTrip(withAccent(base(), "ocean"));
    expect(ocean.accent).toBe("ocean");
    expect(selectedAccent(ocean)).toBeNull();
    expect(selectedSkin(ocean)).toBe("ocean");
    expect(selectedSkin(base())).toBeNull();
  });
});

describe("prompt and parameters", () => {
  it("stores the instructions trimmed and removes them when blank", () => {
    expect(withSystemPrompt(base(), "  Rispondi in breve.\n").systemPrompt).toBe("Rispondi in breve.");
    expect("systemPrompt" in withSystemPrompt(base({ systemPrompt: "x" }), "  \n")).toBe(false);
  });

  it("removes modelParams when no parameter is set", () => {
    expect(roundTrip(withModelParams(base(), { temperature: 0.7 })).modelParams).toEqual({ temperature: 0.7 });
    expect("modelParams" in withModelParams(base({ modelParams: { topK: 4 } }), {})).toBe(false);
  });
});
