// The settings page's rules, without React: which tabs exist, which section shows where, and
// how each control turns into a new config object. Every `with...` function returns a new
// config (the old one is never changed); `commit...` functions return null when the typed
// text must not be saved, and the field then goes back to the stored value.
import { ACCENT_IDS, DEFAULT_ACCENT, SKIN_IDS } from "../../storage/accents";
import {
  DEFAULT_CONTEXT_WINDOW,
  DEFAULT_MAX_LOOP_TURNS,
  DEFAULT_MAX_STEPS,
  featureFlags,
  type AppConfig,
  type FeatureKey,
} from "../../storage/config";
import { hasParams, type ModelParams } from "../../storage/modelParams";

export type SettingsTab = "general" | "features" | "prompt" | "params" | "telegram";

/** The tabs in their order; `params` only while its feature is on. */
export function settingsTabs(config: AppConfig): SettingsTab[] {
  const tabs: SettingsTab[] = ["general", "features", "prompt"];
  if (featureFlags(config).params) tabs.push("params");
  tabs.push("telegram");
  return tabs;
}

/** The selected tab, or null for the "all" view; a tab that is no longer present counts as none. */
export function effectiveTab(selected: SettingsTab | null, config: AppConfig): SettingsTab | null {
  return selected !== null && settingsTabs(config).includes(selected) ? selected : null;
}

/** A section shows when its tab is selected or when the "all" view is shown. */
export function sectionShown(section: SettingsTab, current: SettingsTab | null): boolean {
  return current === null || current === section;
}

/** The feature switches in the order the page shows them. */
export const FEATURE_ORDER: readonly FeatureKey[] = [
  "assistants",
  "knowledge",
  "skills",
  "spaces",
  "planMode",
  "multiAgent",
  "verify",
  "params",
  "schema",
  "memory",
  "tasks",
  "mcp",
  "goLive",
  "telegram",
  "details",
];

// ---- appearance ----

/** The accent swatch that is marked, or null when a skin is chosen. */
export function selectedAccent(config: AppConfig): string | null {
  const id = config.accent ?? DEFAULT_ACCENT;
  return (ACCENT_IDS as readonly string[]).includes(id) ? id : null;
}

export function selectedSkin(config: AppConfig): string | null {
  return config.accent !== undefined && (SKIN_IDS as readonly string[]).includes(config.accent) ? config.accent : null;
}

/** Indigo is the default and is never written. */
export function withAccent(config: AppConfig, id: string): AppConfig {
  const next = { ...config };
  if (id === DEFAULT_ACCENT) delete next.accent;
  else next.accent = id;
  return next;
}

// ---- switches ----

/** How a switch is stored: always written, or written only when it differs from its default. */
type SwitchRule = "both" | "onlyTrue" | "onlyFalse";

const SWITCH_RULES = {
  notifications: "both",
  sounds: "both",
  allowCommands: "both",
  autoApproveDefault: "onlyTrue",
  memoryConfirm: "onlyTrue",
  memoryDefault: "onlyFalse",
  autoUpdate: "onlyFalse",
} as const satisfies Record<string, SwitchRule>;

export type SwitchKey = keyof typeof SWITCH_RULES;

const SWITCH_DEFAULTS: Record<SwitchKey, boolean> = {
  notifications: true,
  sounds: true,
  allowCommands: true,
  autoApproveDefault: false,
  memoryConfirm: false,
  memoryDefault: true,
  autoUpdate: true,
};

export function switchOn(config: AppConfig, key: SwitchKey): boolean {
  const value = config[key];
  return value === undefined ? SWITCH_DEFAULTS[key] : value;
}

export function withSwitch(config: AppConfig, key: SwitchKey, on: boolean): AppConfig {
  const next = { ...config };
  const rule: SwitchRule = SWITCH_RULES[key];
  if (rule === "both" || (rule === "onlyTrue" && on) || (rule === "onlyFalse" && !on)) next[key] = on;
  else delete next[key];
  return next;
}

/** The feature map with that key set; true is written too. */
export function withFeature(config: AppConfig, key: FeatureKey, on: boolean): AppConfig {
  return { ...config, features: { ...config.features, [key]: on } };
}

// ---- number fields ----

export type LimitKey = "maxSteps" | "maxLoopTurns";

export const LIMIT_MIN = 1;
export const LIMIT_MAX = 1000;

const LIMIT_DEFAULTS: Record<LimitKey, number> = { maxSteps: DEFAULT_MAX_STEPS, maxLoopTurns: DEFAULT_MAX_LOOP_TURNS };

/** The text a number field shows for the stored value. */
export function limitText(config: AppConfig, key: LimitKey): string {
  return String(config[key] ?? LIMIT_DEFAULTS[key]);
}

export function contextWindowText(config: AppConfig): string {
  return String(config.contextWindow ?? DEFAULT_CONTEXT_WINDOW);
}

function typedNumber(text: string): number {
  return text.trim() === "" ? NaN : Number(text.trim());
}

/** An integer from 1 to 1000 is saved; anything else restores the shown value. */
export function commitLimit(config: AppConfig, key: LimitKey, text: string): AppConfig | null {
  const n = typedNumber(text);
  if (!Number.isInteger(n) || n < LIMIT_MIN || n > LIMIT_MAX) return null;
  return { ...config, [key]: n };
}

/** A number greater than 0 is saved rounded; anything else restores the shown value. */
export function commitContextWindow(config: AppConfig, text: string): AppConfig | null {
  const n = typedNumber(text);
  if (!Number.isFinite(n) || n <= 0) return null;
  // 0.3 would round to 0, which the file does not accept.
  const rounded = Math.max(1, Math.round(n));
  return { ...config, contextWindow: rounded };
}

// ---- prompt and parameters ----

/** The instructions trimmed, or no key when blank. */
export function withSystemPrompt(config: AppConfig, text: string): AppConfig {
  const next = { ...config };
  const trimmed = text.trim();
  if (trimmed === "") delete next.systemPrompt;
  else next.systemPrompt = trimmed;
  return next;
}

export function withModelParams(config: AppConfig, params: ModelParams): AppConfig {
  const next = { ...config };
  if (hasParams(params)) next.modelParams = { ...params };
  else delete next.modelParams;
  return next;
}
