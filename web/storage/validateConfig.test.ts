import { describe, expect, it } from "vitest";
import { accentStyleText, ACCENT_THEME_IDS, AccentThemes } from "./accents";
import { defaultConfig, featureFlags, newChatDefaults } from "./config";
import { parseMcpJson } from "./configFile";
import { clampSidebarWidth, mergeOrder, moveItem } from "./layout";
import {
  hasParams,
  mergeParams,
  ModelParamTable,
  paramRangeText,
  sliderRange,
  toApiParams,
  validateParams,
} from "./modelParams";
import { providerSlug } from "./providerSlug";
import { validateConfig } from "./validateConfig";

const accentMessage = `«accent» deve essere uno di: ${ACCENT_THEME_IDS.join(", ")}.`;

// Each case: the file's content, the keys expected in the validated config, the messages.
const cases: { name: string; value: unknown; config?: Record<string, unknown>; absent?: string[]; errors: string[] }[] =
  [
    {
      name: "not an object",
      value: [1],
      config: defaultConfig() as unknown as Record<string, unknown>,
      errors: ["Il file deve contenere un oggetto JSON."],
    },
    {
      name: "empty providers list",
      value: { providers: [] },
      config: { providers: [{ id: "default", name: "", baseUrl: "", apiKey: "" }] },
      errors: [],
    },
    { name: "providers not a list", value: { providers: {} }, errors: ["«providers» deve essere un elenco."] },
    {
      name: "provider ids settled in order",
      value: {
        providers: [
          { name: "OpenRouter" },
          { name: "OpenRouter", disabled: true },
          { name: "Perché AI", id: "a::b" },
          { name: "!!!", id: " openrouter " },
          { name: "x", id: "keep ", disabled: false },
        ],
      },
      config: {
        providers: [
          { id: "openrouter", name: "OpenRouter", baseUrl: "", apiKey: "" },
          { id: "openrouter-2", name: "OpenRouter", baseUrl: "", apiKey: "", disabled: true },
          { id: "perche-ai", name: "Perché AI", baseUrl: "", apiKey: "" },
          { id: "provider", name: "!!!", baseUrl: "", apiKey: "" },
          { id: "keep", name: "x", baseUrl: "", apiKey: "" },
        ],
      },
      errors: [],
    },
    {
      name: "bad provider fields",
      value: { providers: [7, { name: 3, baseUrl: "u", apiKey: null, disabled: "yes" }] },
      config: { providers: [{ id: "provider", name: "", baseUrl: "u", apiKey: "" }] },
      errors: [
        "«providers.0» deve essere un oggetto.",
        "«providers.1.name» deve essere un testo.",
        "«providers.1.apiKey» deve essere un testo.",
        "«providers.1.disabled» deve essere true o false.",
      ],
    },
    {
      name: "legacy provider",
      value: { provider: { name: "Groq", baseUrl: "b" } },
      config: { providers: [{ id: "default", name: "Groq", baseUrl: "b", apiKey: "" }] },
      errors: [],
    },
    {
      name: "scalar keys in order",
      value: { sounds: 1, defaultModel: 2, notifications: "no", systemPrompt: [], memoryDefault: 0, autoUpdate: null },
      errors: [
        "«defaultModel» deve essere un testo.",
        "«systemPrompt» deve essere un testo.",
        "«notifications» deve essere true o false.",
        "«memoryDefault» deve essere true o false.",
        "«autoUpdate» deve essere true o false.",
        "«sounds» deve essere true o false.",
      ],
    },
    {
      name: "skills without repeats",
      value: { disabledSkills: ["a", "b", "a"] },
      config: { disabledSkills: ["a", "b"] },
      errors: [],
    },
    { name: "no empty skill list", value: { disabledSkills: [] }, absent: ["disabledSkills"], errors: [] },
    {
      name: "bad skill list",
      value: { disabledSkills: ["a", 1] },
      errors: ["«disabledSkills» deve essere un elenco di nomi di cartella."],
    },
    { name: "accent alias", value: { accent: "plum" }, config: { accent: "lavender" }, errors: [] },
    { name: "indigo not stored", value: { accent: "indigo" }, absent: ["accent"], errors: [] },
    { name: "unknown accent", value: { accent: "magenta" }, errors: [accentMessage] },
    { name: "wide sidebar", value: { sidebarWidth: 1000 }, config: { sidebarWidth: 440 }, errors: [] },
    { name: "sidebar as text", value: { sidebarWidth: "200" }, errors: ["«sidebarWidth» deve essere un numero."] },
    {
      name: "rail order kept",
      value: { railOrder: ["x", "chats"] },
      config: { railOrder: ["x", "chats"] },
      errors: [],
    },
    { name: "context window rounded", value: { contextWindow: 8191.6 }, config: { contextWindow: 8192 }, errors: [] },
    {
      name: "context window not positive",
      value: { contextWindow: 0 },
      errors: ["«contextWindow» deve essere un numero positivo."],
    },
    {
      name: "step limits",
      value: { maxSteps: 0, maxLoopTurns: 2.5 },
      errors: [
        "«maxSteps» deve essere un numero intero fra 1 e 1000.",
        "«maxLoopTurns» deve essere un numero intero fra 1 e 1000.",
      ],
    },
    {
      name: "step limit too high",
      value: { maxSteps: 1001, maxLoopTurns: 1000 },
      config: { maxLoopTurns: 1000 },
      errors: ["«maxSteps» deve essere un numero intero fra 1 e 1000."],
    },
    {
      name: "features",
      value: { features: { unknown: 1, mcp: "off", tasks: false } },
      config: { features: { tasks: false } },
      errors: ["«features.mcp» deve essere true o false."],
    },
    { name: "features not an object", value: { features: [] }, errors: ["«features» deve essere un oggetto."] },
    {
      name: "blank telegram token",
      value: { telegram: { token: "   ", chatId: 5 } },
      absent: ["telegram"],
      errors: [],
    },
    {
      name: "telegram fields",
      value: { telegram: { token: " 123:AB ", chatId: 1.5, user: 9, keepAwake: "yes" } },
      config: { telegram: { token: "123:AB" } },
      errors: ["«telegram.chatId» deve essere un numero intero.", "«telegram.keepAwake» deve essere true o false."],
    },
    {
      name: "telegram without token",
      value: { telegram: { chatId: 1 } },
      errors: ["«telegram» deve essere un oggetto con «token»."],
    },
    {
      name: "model parameters",
      value: { modelParams: { topK: 3.5, seed: null, temperature: 0.7, unknown: 1 } },
      config: { modelParams: { temperature: 0.7 } },
      errors: ["«modelParams.topK» deve essere un numero intero maggiore o uguale a 0."],
    },
    {
      name: "model parameters not an object",
      value: { modelParams: 3 },
      config: { modelParams: {} },
      errors: ["«modelParams» deve essere un oggetto."],
    },
  ];

describe("validateConfig", () => {
  it.each(cases)("$name", ({ value, config, absent, errors }) => {
    const checked = validateConfig(value);
    expect(checked.errors).toEqual(errors);
    if (config) expect(checked.config).toMatchObject(config);
    for (const key of absent ?? []) expect(checked.config).not.toHaveProperty(key);
  });

  it("drops a bad key entirely and keeps the good ones", () => {
    const { config } = validateConfig({ sounds: "x", maxSteps: 5, accent: 3 });
    expect(config).toEqual({ ...defaultConfig(), maxSteps: 5 });
  });
});

describe("MCP servers", () => {
  const server = (entry: unknown) => validateConfig({ mcpServers: { s: entry } });
  it.each([
    { entry: 1, error: "«mcpServers.s» deve essere un oggetto." },
    { entry: { url: "http://h", command: "x" }, error: "«mcpServers.s»: usa «command» oppure «url», non entrambi." },
    { entry: { url: "ftp://h/x" }, error: "«mcpServers.s.url» deve essere un indirizzo http o https." },
    { entry: { url: "nonsense" }, error: "«mcpServers.s.url» deve essere un indirizzo http o https." },
    {
      entry: { url: "http://h", type: "sse" },
      error: "«mcpServers.s»: il vecchio trasporto SSE non è supportato, serve Streamable HTTP.",
    },
    {
      entry: { url: "http://h", transport: "ws" },
      error: '«mcpServers.s.transport» non è supportato: usa "streamable-http".',
    },
    { entry: { url: "http://h", headers: { a: 1 } }, error: "«mcpServers.s.headers» deve essere un oggetto di testi." },
    { entry: { command: "  " }, error: "«mcpServers.s» deve avere «command» oppure «url»." },
    { entry: { command: "npx", args: "-y server" }, error: "«mcpServers.s.args» deve essere un elenco di testi." },
    { entry: { command: "npx", env: { A: true } }, error: "«mcpServers.s.env» deve essere un oggetto di testi." },
  ])("$entry", ({ entry, error }) => {
    expect(server(entry)).toMatchObject({ errors: [error], config: { mcpServers: {} } });
  });

  it("keeps the good entries in file order, transport written back as transport", () => {
    const { config, errors } = validateConfig({
      mcpServers: {
        web: { url: "https://h/mcp", type: "http", headers: { A: "b" }, disabled: true, extra: 1 },
        fs: { command: " npx ", args: ["-y"], env: {}, cwd: 3, disabled: false },
        bad: 2,
      },
    });
    expect(errors).toEqual(["«mcpServers.bad» deve essere un oggetto."]);
    expect(JSON.stringify(config.mcpServers)).toBe(
      '{"web":{"url":"https://h/mcp","transport":"http","headers":{"A":"b"},"disabled":true},"fs":{"command":" npx ","args":["-y"],"env":{}}}',
    );
  });

  it.each([
    { text: "  ", result: { servers: {} } },
    { text: '{"a":{"command":"x"}}', result: { servers: { a: { command: "x" } } } },
    {
      text: '{"a":1,"b":{"url":"ftp://x"}}',
      result: {
        error: "«mcpServers.a» deve essere un oggetto. «mcpServers.b.url» deve essere un indirizzo http o https.",
      },
    },
    { text: "[]", result: { error: "«mcpServers» deve essere un oggetto." } },
  ])("parseMcpJson($text)", ({ text, result }) => {
    expect(parseMcpJson(text)).toEqual(result);
  });

  it("names the parser's complaint for text that is not JSON", () => {
    const result = parseMcpJson("{");
    expect("error" in result && result.error.startsWith("JSON non valido: ")).toBe(true);
  });
});

describe("helpers", () => {
  it("providerSlug", () => {
    expect(providerSlug("  Mistral La Plateforme! ", [])).toBe("mistral-la-plateforme");
    expect(providerSlug("Ollama", ["ollama", "ollama-2"])).toBe("ollama-3");
    expect(providerSlug("", ["provider"])).toBe("provider-2");
  });

  it("layout helpers", () => {
    expect(mergeOrder(["tasks", "x", "chats", "tasks"], ["chats", "skills", "tasks"])).toEqual([
      "tasks",
      "chats",
      "skills",
    ]);
    expect(moveItem(["a", "b", "c"], "c", "a")).toEqual(["c", "a", "b"]);
    expect(moveItem(["a", "b", "c"], "a", "c")).toEqual(["b", "c", "a"]);
    expect([100, 300.4, 1000].map(clampSidebarWidth)).toEqual([220, 300, 440]);
  });

  it("model parameter helpers", () => {
    const row = (key: string) => ModelParamTable.find((r) => r.key === key)!;
    expect(mergeParams({ temperature: 1, topP: 0.5 }, undefined, { temperature: 0.2 })).toEqual({
      temperature: 0.2,
      topP: 0.5,
    });
    expect(toApiParams({ maxTokens: 100, topK: 5 })).toEqual({ top_k: 5, max_tokens: 100 });
    expect(toApiParams({})).toBeUndefined();
    expect(hasParams({ seed: undefined })).toBe(false);
    expect(sliderRange(row("seed"))).toBeUndefined();
    expect(sliderRange(row("topK"))).toEqual([0, 200]);
    expect(new Set(ModelParamTable.map((r) => paramRangeText(r))).size).toBeGreaterThan(3);
    expect(validateParams({ seed: -5, repeatLastN: -2, maxTokens: 0 }, "params").errors).toEqual([
      "«params.repeatLastN» deve essere un numero intero maggiore o uguale a -1.",
      "«params.maxTokens» deve essere un numero intero maggiore o uguale a 1.",
    ]);
    expect(validateParams({ temperature: 3 }).errors).toEqual([
      "«modelParams.temperature» deve essere un numero tra 0 e 2.",
    ]);
  });

  it("feature flags and new-chat defaults", () => {
    const config = { ...defaultConfig(), features: { mcp: false }, memoryDefault: false, autoApproveDefault: true };
    expect(Object.entries(featureFlags(config)).filter(([, on]) => !on)).toEqual([["mcp", false]]);
    expect(newChatDefaults(config)).toEqual({ memory: false, approval: "auto" });
    expect(JSON.stringify(newChatDefaults(defaultConfig()))).toBe("{}");
  });

  it("accent style text", () => {
    expect(AccentThemes).toHaveLength(18);
    const ocean = accentStyleText("ocean");
    expect(ocean.split("\n")).toHaveLength(2);
    expect(ocean).toMatch(
      /^:root \{ --accent: #0e7490; .* --code-head: #e3ebf4; \}\n@media \(prefers-color-scheme: dark\) \{ :root \{ --accent: #22d3ee; /,
    );
    expect(accentStyleText("nope")).toBe(accentStyleText("indigo"));
    expect(accentStyleText("indigo")).toContain("--accent-ring: rgba(91, 76, 240, .18);");
    expect(accentStyleText("blue")).not.toContain("--bg:");
  });
});
