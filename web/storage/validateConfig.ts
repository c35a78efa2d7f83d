// Lenient reading of config.json: each key is checked on its own, in a fixed order; a bad
// key is dropped with a message that names it between «», and the rest still applies.
import { ACCENT_ALIASES, ACCENT_THEME_IDS, DEFAULT_ACCENT } from "./accents";
import {
  defaultConfig,
  FEATURE_KEYS,
  type AppConfig,
  type Features,
  type McpServerEntry,
  type ProviderConfig,
  type TelegramConfig,
} from "./config";
import { clampSidebarWidth } from "./layout";
import { checkMcpServer } from "./mcpServers";
import { validateParams } from "./modelParams";
import { providerSlug } from "./providerSlug";

export interface ConfigCheck {
  config: AppConfig;
  errors: string[];
}

type Json = Record<string, unknown>;

function isObject(value: unknown): value is Json {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const isText = (v: unknown): v is string => typeof v === "string";
const isBool = (v: unknown): v is boolean => typeof v === "boolean";
const isTextList = (v: unknown): v is string[] => Array.isArray(v) && v.every(isText);

const mustBeBool = (key: string) => `«${key}» deve essere true o false.`;

/** A provider before its id is settled; `id` is the usable id it brought, if any. */
type CheckedProvider = Omit<ProviderConfig, "id"> & { id?: string };

function checkProvider(value: unknown, label: string, errors: string[]): CheckedProvider | undefined {
  if (!isObject(value)) {
    errors.push(`«${label}» deve essere un oggetto.`);
    return undefined;
  }
  const text = (key: "name" | "baseUrl" | "apiKey"): string => {
    if (!(key in value)) return "";
    if (isText(value[key])) return value[key];
    errors.push(`«${label}.${key}» deve essere un testo.`);
    return "";
  };
  const name = text("name");
  const baseUrl = text("baseUrl");
  const apiKey = text("apiKey");
  const id = isText(value.id) && value.id.trim() !== "" && !value.id.includes("::") ? value.id.trim() : undefined;
  let disabled: true | undefined;
  if ("disabled" in value) {
    if (!isBool(value.disabled)) errors.push(mustBeBool(`${label}.disabled`));
    else if (value.disabled) disabled = true;
  }
  return { id, name, baseUrl, apiKey, disabled };
}

/** Settles provider ids in list order: a free id is kept, anything else gets a slug of the name. */
function settleIds(checked: CheckedProvider[]): ProviderConfig[] {
  const taken: string[] = [];
  return checked.map((p) => {
    const id = p.id !== undefined && !taken.includes(p.id) ? p.id : providerSlug(p.name, taken);
    taken.push(id);
    return { id, name: p.name, baseUrl: p.baseUrl, apiKey: p.apiKey, disabled: p.disabled };
  });
}

function checkProviders(source: Json, config: AppConfig, errors: string[]): void {
  if ("providers" in source) {
    if (!Array.isArray(source.providers)) {
      errors.push("«providers» deve essere un elenco.");
      return;
    }
    const checked = source.providers
      .map((p, i) => checkProvider(p, `providers.${i}`, errors))
      .filter((p): p is CheckedProvider => p !== undefined);
    if (checked.length > 0) config.providers = settleIds(checked);
  } else if ("provider" in source) {
    const legacy = checkProvider(source.provider, "provider", errors);
    if (legacy) config.providers = settleIds([{ ...legacy, id: legacy.id ?? "default" }]);
  }
}

function checkTelegram(value: unknown, errors: string[]): TelegramConfig | undefined {
  if (!isObject(value) || !isText(value.token)) {
    errors.push("«telegram» deve essere un oggetto con «token».");
    return undefined;
  }
  const token = value.token.trim();
  if (token === "") return undefined;
  const telegram: TelegramConfig = { token };
  if ("chatId" in value) {
    if (typeof value.chatId === "number" && Number.isInteger(value.chatId)) telegram.chatId = value.chatId;
    else errors.push("«telegram.chatId» deve essere un numero intero.");
  }
  if (isText(value.user)) telegram.user = value.user;
  if ("keepAwake" in value) {
    if (isBool(value.keepAwake)) telegram.keepAwake = value.keepAwake;
    else errors.push(mustBeBool("telegram.keepAwake"));
  }
  return telegram;
}

function checkFeatures(value: unknown, errors: string[]): Features | undefined {
  if (!isObject(value)) {
    errors.push("«features» deve essere un oggetto.");
    return undefined;
  }
  const features: Features = {};
  for (const key of FEATURE_KEYS) {
    if (!(key in value)) continue;
    const v = value[key];
    if (isBool(v)) features[key] = v;
    else errors.push(mustBeBool(`features.${key}`));
  }
  return features;
}

function checkMcpServers(value: unknown, errors: string[]): Record<string, McpServerEntry> | undefined {
  if (!isObject(value)) {
    errors.push("«mcpServers» deve essere un oggetto.");
    return undefined;
  }
  const servers: Record<string, McpServerEntry> = {};
  for (const [name, entry] of Object.entries(value)) {
    const checked = checkMcpServer(name, entry);
    if ("error" in checked) errors.push(checked.error);
    else servers[name] = checked.server;
  }
  return servers;
}

const isStepCount = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 1 && v <= 1000;

type BoolKey =
  | "notifications"
  | "memoryDefault"
  | "autoApproveDefault"
  | "memoryConfirm"
  | "autoUpdate"
  | "sidebarHidden"
  | "sounds"
  | "allowCommands";

function checkBools(source: Json, config: AppConfig, errors: string[], keys: readonly BoolKey[]): void {
  for (const key of keys) {
    if (!(key in source)) continue;
    const v = source[key];
    if (isBool(v)) config[key] = v;
    else errors.push(mustBeBool(key));
  }
}

// The model, the prompt and what a chat starts with.
function checkChatDefaults(source: Json, config: AppConfig, errors: string[]): void {
  if ("defaultModel" in source) {
    if (isText(source.defaultModel)) config.defaultModel = source.defaultModel;
    else errors.push("«defaultModel» deve essere un testo.");
  }
  if ("systemPrompt" in source) {
    if (isText(source.systemPrompt)) config.systemPrompt = source.systemPrompt;
    else errors.push("«systemPrompt» deve essere un testo.");
  }
  checkBools(source, config, errors, ["notifications"]);
  if ("disabledSkills" in source) {
    if (!isTextList(source.disabledSkills)) errors.push("«disabledSkills» deve essere un elenco di nomi di cartella.");
    else if (source.disabledSkills.length > 0) config.disabledSkills = [...new Set(source.disabledSkills)];
  }
  checkBools(source, config, errors, ["memoryDefault", "autoApproveDefault", "memoryConfirm"]);
}

// The window's look and layout, and the program's own switches.
function checkAppearance(source: Json, config: AppConfig, errors: string[]): void {
  if ("accent" in source) {
    const id = isText(source.accent) ? (ACCENT_ALIASES[source.accent] ?? source.accent) : undefined;
    if (id === undefined || !ACCENT_THEME_IDS.includes(id)) {
      errors.push(`«accent» deve essere uno di: ${ACCENT_THEME_IDS.join(", ")}.`);
    } else if (id !== DEFAULT_ACCENT) {
      config.accent = id;
    }
  }
  checkBools(source, config, errors, ["autoUpdate", "sidebarHidden"]);
  if ("sidebarWidth" in source) {
    const v = source.sidebarWidth;
    if (typeof v === "number" && Number.isFinite(v)) config.sidebarWidth = clampSidebarWidth(v);
    else errors.push("«sidebarWidth» deve essere un numero.");
  }
  if ("railOrder" in source) {
    if (isTextList(source.railOrder)) config.railOrder = source.railOrder;
    else errors.push("«railOrder» deve essere un elenco di testi.");
  }
  checkBools(source, config, errors, ["sounds", "allowCommands"]);
}

// The bounds of a turn: the context window and the step counts.
function checkTurnLimits(source: Json, config: AppConfig, errors: string[]): void {
  if ("contextWindow" in source) {
    const v = source.contextWindow;
    // At least 1 once rounded, so a tiny fraction cannot become a context of 0 tokens.
    if (typeof v === "number" && Number.isFinite(v) && v > 0) config.contextWindow = Math.max(1, Math.round(v));
    else errors.push("«contextWindow» deve essere un numero positivo.");
  }
  for (const key of ["maxSteps", "maxLoopTurns"] as const) {
    if (!(key in source)) continue;
    const v = source[key];
    if (isStepCount(v)) config[key] = v;
    else errors.push(`«${key}» deve essere un numero intero fra 1 e 1000.`);
  }
}

// The nested sections, each checked by its own reader.
function checkSections(source: Json, config: AppConfig, errors: string[]): void {
  if ("features" in source) {
    const features = checkFeatures(source.features, errors);
    if (features) config.features = features;
  }
  if ("telegram" in source) {
    const telegram = checkTelegram(source.telegram, errors);
    if (telegram) config.telegram = telegram;
  }
  if ("modelParams" in source) {
    const checked = validateParams(source.modelParams, "modelParams");
    errors.push(...checked.errors);
    config.modelParams = checked.params;
  }
  if ("mcpServers" in source) {
    const servers = checkMcpServers(source.mcpServers, errors);
    if (servers) config.mcpServers = servers;
  }
}

/** The validated settings of any parsed JSON value, with one message per bad key. Never fails. */
export function validateConfig(value: unknown): ConfigCheck {
  const config = defaultConfig();
  const errors: string[] = [];
  if (!isObject(value)) return { config, errors: ["Il file deve contenere un oggetto JSON."] };
  checkProviders(value, config, errors);
  checkChatDefaults(value, config, errors);
  checkAppearance(value, config, errors);
  checkTurnLimits(value, config, errors);
  checkSections(value, config, errors);
  return { config, errors };
}
