import { describe, expect, it } from "vitest";
import type { AppConfig } from "../storage/config";
import type { CustomCommand } from "./customCommands";
import type { ListedModel } from "../provider/providerTypes";
import {
  builtinCommands,
  chatCommandList,
  parseSwitchArgument,
  runSlashCommand,
  type SlashCommandHost,
} from "./slashCommands";

const model = (id: string): ListedModel => ({ ref: `p::${id}`, id, providerId: "p", providerName: "P" });

function host(overrides: Partial<SlashCommandHost> = {}) {
  const log: string[] = [];
  const config: AppConfig = {
    providers: [{ id: "p", name: "P", baseUrl: "http://x", apiKey: "" }],
    defaultModel: "",
    mcpServers: {},
  };
  const h: SlashCommandHost = {
    config,
    commands: [],
    models: [model("gpt-4o-mini"), model("gpt-4o"), model("llama")],
    autoApprove: false,
    memory: true,
    multi: false,
    newChat: () => void log.push("new"),
    setMode: (mode) => void log.push(`mode ${mode}`),
    compact: async () => "done",
    setModel: (ref) => void log.push(`model ${ref}`),
    setAutoApprove: (on) => void log.push(`auto ${on}`),
    setMemory: (on) => void log.push(`memory ${on}`),
    setMulti: (on) => void log.push(`multi ${on}`),
    info: (text) => void log.push(`info ${text}`),
    error: (text) => void log.push(`error ${text}`),
    ...overrides,
  };
  return { h, log };
}

describe("built-in commands", () => {
  it("exist only with their features, custom commands never shadowing them", () => {
    expect(builtinCommands(undefined).map((c) => c.name)).toEqual([
      "new",
      "plan",
      "build",
      "compact",
      "model",
      "autoapprove",
      "memory",
      "multiagent",
      "help",
    ]);
    expect(builtinCommands({ planMode: false, memory: false, multiAgent: false }).map((c) => c.name)).toEqual([
      "new",
      "compact",
      "model",
      "autoapprove",
      "help",
    ]);
    const custom: CustomCommand[] = [
      { name: "help", description: "mio", template: "x" },
      { name: "plan", description: "", template: "P" },
    ];
    expect(chatCommandList({ planMode: false }, custom).map((c) => c.name)).toEqual([
      "new",
      "compact",
      "model",
      "autoapprove",
      "memory",
      "multiagent",
      "help",
      "plan",
    ]);
  });

  it.each([
    ["", true, false],
    ["", false, true],
    [" ON ", false, true],
    ["off", true, false],
    ["forse", true, null],
  ])("switch argument %j from %s", (args, current, expected) => {
    expect(parseSwitchArgument(args, current)).toBe(expected);
  });

  it.each([
    ["/new", {}, ["new"]],
    ["/plan", {}, ["mode plan"]],
    ["/BUILD", {}, ["mode build"]],
    ["/memory", {}, ["memory false", "info Memoria OFF"]],
    ["/memory boh", {}, ["error Uso: /memory [on|off]. Senza argomento inverte lo stato."]],
    ["/autoapprove on", {}, ["auto true", "info auto approvazione ON"]],
    ["/multiagent", { multi: true }, ["multi false", "info Multi Agent OFF"]],
    ["/model", {}, ["error Indica il modello, es. /model gpt-4o"]],
    ["/model 4O", {}, ["model p::gpt-4o", "info Modello impostato: gpt-4o"]],
    ["/model zzz", {}, ["error Nessun modello corrisponde a «zzz»."]],
    ["/compact", {}, ["info Conversazione compattata: i messaggi più vecchi sono stati sostituiti da un riassunto."]],
    [
      "/compact",
      { compact: async () => "tooShort" as const },
      ["info La conversazione è ancora troppo corta per essere compattata."],
    ],
    ["/compact", { compact: async () => "noModel" as const }, ["error Scegli un modello prima di inviare."]],
    ["/compact", { compact: () => Promise.reject("Rete assente") }, ["error Rete assente"]],
    ["/nessuno x", {}, ["error Comando sconosciuto: /nessuno. Scrivi /help per l'elenco."]],
  ])("%s", async (message, overrides: Partial<SlashCommandHost>, expected) => {
    const { h, log } = host(overrides);
    expect(await runSlashCommand(message, h)).toBeNull();
    expect(log).toEqual(expected);
  });

  it("lists the chat's commands in help", async () => {
    const { h, log } = host({
      commands: [{ name: "rivedi", description: "", template: "R" }],
      config: { ...host().h.config, features: { planMode: false, multiAgent: false } },
    });
    await runSlashCommand("  /help", h);
    expect(log).toEqual([
      [
        "info /new — Nuova chat",
        "/compact — Riassume i messaggi più vecchi per liberare contesto",
        "/model — Cambia modello, es. /model gpt-4o",
        "/autoapprove — Auto approvazione di questa chat: /autoapprove on|off",
        "/memory — Memoria di questa chat: /memory on|off",
        "/help — Elenco dei comandi",
        "/rivedi — Comando personalizzato",
      ].join("\n"),
    ]);
  });
});

describe("messages sent", () => {
  const commands: CustomCommand[] = [
    { name: "plan", description: "", template: "Piano per: $ARGUMENTS" },
    { name: "vuoto", description: "", template: " \n" },
    { name: "rivedi", description: "", template: "Rivedi il codice." },
  ];

  it.each([
    ["un messaggio qualsiasi", "un messaggio qualsiasi"],
    ["testo /help", "testo /help"],
    ["/Rivedi  src/a.ts ", "Rivedi il codice.\n\nsrc/a.ts"],
  ])("%j is sent as %j", async (message, sent) => {
    const { h, log } = host({ commands });
    expect(await runSlashCommand(message, h)).toBe(sent);
    expect(log).toEqual([]);
  });

  it("runs a custom command named like a built-in only while that built-in is hidden", async () => {
    const shown = host({ commands });
    expect(await runSlashCommand("/plan x", shown.h)).toBeNull();
    expect(shown.log).toEqual(["mode plan"]);
    const hidden = host({ commands, config: { ...shown.h.config, features: { planMode: false } } });
    expect(await runSlashCommand("/plan x", hidden.h)).toBe("Piano per: x");
    expect(await runSlashCommand("/vuoto", hidden.h)).toBeNull();
    expect(hidden.log).toEqual(["error Comando sconosciuto: /vuoto. Scrivi /help per l'elenco."]);
  });
});
