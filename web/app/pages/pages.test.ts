import { describe, expect, it } from "vitest";
import { createMemoryStorage, createPreviewBackend } from "../../backend/preview";
import { defaultConfig, type AppConfig, type ProviderConfig } from "../../storage/config";
import { createKnowledgeBase, loadKnowledgeBase } from "../../storage/knowledge";
import type { AssistantRecord } from "../../storage/records";
import type { McpServerState } from "../../mcp/mcpClient";
import type { ListedModel } from "../../provider/providerTypes";
import { buildKnowledgeFile } from "../../tools/knowledge";
import { listSkills, SKILL_DESCRIPTION_LIMIT, SKILL_NAME_LIMIT } from "../../tools/skills";
import { assistantSummary, duplicateAssistant, prepareAssistantSave, withDescription } from "./assistantForm";
import {
  filesByName,
  nextKnowledgeName,
  processKnowledgeFiles,
  renameTarget,
  type KnowledgeDocument,
} from "./knowledgeActions";
import { checkMcpText, mcpCardView, mcpServersToSave } from "./mcpEditor";
import {
  configWithoutProvider,
  initialDrafts,
  isDirty,
  newDraft,
  providerCardView,
  syncDrafts,
  type ProviderDraft,
} from "./providerDrafts";
import { configWithSkill, installSkillFromFolder, removeSkill } from "./skillActions";
import { everyFromInput, fromLocalInput, toLocalInput } from "./taskInputs";

const host = {
  openTab() {},
  inBackground: () => false,
  notify: async () => {},
  fetch: () => Promise.reject(new Error("offline")),
};
const previewBackend = () => createPreviewBackend(createMemoryStorage(), host);

describe("assistant form", () => {
  const record: AssistantRecord = {
    id: "a1",
    name: "Revisore",
    systemPrompt: "  Correggi i testi. ",
    skills: [],
    mcpServers: [],
    createdAt: 1,
    updatedAt: 1,
  };

  it("removes an emptied description instead of storing the empty text", () => {
    const described = withDescription(record, "Stile");
    expect(described.description).toBe("Stile");
    expect("description" in withDescription(described, "")).toBe(false);
    const saved = prepareAssistantSave({ ...record, name: " Revisore ", description: "   " }, 50);
    expect(saved).toEqual({ ok: true, record: { ...record, updatedAt: 50 } });
    expect(prepareAssistantSave({ ...record, name: "  " }, 50)).toEqual({
      ok: false,
      error: "Il nome è obbligatorio.",
    });
  });

  it("duplicates as a new unsaved record that shares nothing with the original", () => {
    const withList = { ...record, skills: ["git"] };
    const copy = duplicateAssistant(withList, 99, () => "a2");
    expect(copy).toMatchObject({ id: "a2", name: "Revisore (copia)", createdAt: 99, skills: ["git"] });
    copy.skills.push("web");
    expect(withList.skills).toEqual(["git"]);
  });

  it.each([
    [{ description: " Breve " }, "Breve"],
    [{ description: "  " }, "Correggi i testi."],
    [{ systemPrompt: " " }, "—"],
  ])("summary of %j is %s", (patch, text) => expect(assistantSummary({ ...record, ...patch })).toBe(text));
});

describe("knowledge page", () => {
  it("names a new base after the highest taken number in sequence", () => {
    expect(nextKnowledgeName([])).toBe("Nuova knowledge");
    expect(nextKnowledgeName([{ name: "Nuova knowledge" }, { name: "Nuova knowledge 2" }])).toBe("Nuova knowledge 3");
    expect(nextKnowledgeName([{ name: "Nuova knowledge 2" }])).toBe("Nuova knowledge");
  });

  it("writes no rename for a blank or unchanged name", () => {
    expect(renameTarget("Manuali", "   ")).toBeNull();
    expect(renameTarget("Manuali", " Manuali ")).toBeNull();
    expect(renameTarget("Manuali", " Guide ")).toBe("Guide");
  });

  it("stores each document on its own: one failure does not stop the next", async () => {
    const backend = previewBackend();
    const base = await createKnowledgeBase(backend, "Guide");
    const doc = (name: string, text: string): KnowledgeDocument => {
      const bytes = new TextEncoder().encode(text);
      return { name, size: bytes.length, arrayBuffer: async () => bytes.slice().buffer, bytes: async () => bytes };
    };
    const seen: string[] = [];
    const errors = await processKnowledgeFiles(
      backend,
      base.id,
      [doc("vuoto.txt", "  "), doc("zeta.md", "Zeta."), doc("alfa.txt", "Alfa.")],
      buildKnowledgeFile,
      (n) => seen.push(n),
    );
    expect(seen).toEqual(["vuoto.txt", "zeta.md", "alfa.txt"]);
    expect(errors).toEqual(["«vuoto.txt»: Nessun testo trovato in «vuoto.txt»."]);
    const stored = await loadKnowledgeBase(backend, base.id);
    expect(filesByName(stored!.files).map((f) => [f.name, f.chunkCount])).toEqual([
      ["alfa.txt", 1],
      ["zeta.md", 1],
    ]);
  });
});

describe("skills page", () => {
  it("installs the picked folder and deletes a disabled skill together with its disabledSkills entry", async () => {
    const backend = previewBackend();
    expect(await installSkillFromFolder(backend)).toBe("Skill «esempio-skill» installata.");
    expect((await listSkills(backend)).map((s) => s.folder)).toEqual(["esempio-skill"]);

    let config: AppConfig = configWithSkill(configWithSkill(defaultConfig(), "altra", false), "esempio-skill", false);
    expect(config.disabledSkills).toEqual(["altra", "esempio-skill"]);
    await removeSkill(backend, config, async (next) => void (config = next), "esempio-skill");
    expect(config.disabledSkills).toEqual(["altra"]);
    expect(await listSkills(backend)).toEqual([]);
    expect("disabledSkills" in configWithSkill(config, "altra", true)).toBe(false);
  });

  it("refuses, before copying, a skill whose name or description is over its limit", async () => {
    const long = (n: number) => "x".repeat(n);
    const cases: [string, string, string | null][] = [
      ["ok", `name: ${long(SKILL_NAME_LIMIT)}\ndescription: ${long(SKILL_DESCRIPTION_LIMIT)}`, null],
      [
        "nome",
        `name: ${long(SKILL_NAME_LIMIT + 1)}`,
        `Il nome della skill «nome» è troppo lungo (massimo ${SKILL_NAME_LIMIT} caratteri): accorcialo in SKILL.md.`,
      ],
      [
        "descrizione",
        `description: ${long(SKILL_DESCRIPTION_LIMIT + 1)}`,
        `La descrizione della skill «descrizione» è troppo lunga (massimo ${SKILL_DESCRIPTION_LIMIT} caratteri): accorciala in SKILL.md.`,
      ],
    ];
    for (const [folder, head, refusal] of cases) {
      const installed: string[] = [];
      const backend = {
        pickFolder: async () => `/home/io/${folder}/`,
        read: async (root: string | null, path: string) =>
          root === `/home/io/${folder}/` && path === "SKILL.md" ? `---\n${head}\n---\ncorpo` : null,
        installSkill: async (src: string) => (installed.push(src), folder),
      };
      const outcome = installSkillFromFolder(backend);
      if (refusal === null) await expect(outcome).resolves.toBe(`Skill «${folder}» installata.`);
      else await expect(outcome).rejects.toThrow(refusal);
      expect(installed).toHaveLength(refusal === null ? 1 : 0);
    }
  });

  it("cancelling the folder picker installs nothing", async () => {
    const backend = { pickFolder: async () => null, installSkill: async () => "x", read: async () => null };
    expect(await installSkillFromFolder(backend)).toBeNull();
  });
});

describe("providers page", () => {
  const openai: ProviderConfig = { id: "openai", name: "OpenAI", baseUrl: "https://api.openai.com/v1", apiKey: "k" };
  const local: ProviderConfig = { id: "local", name: "", baseUrl: "http://127.0.0.1:11434/v1", apiKey: "" };

  it("gives a second unsaved provider the id provider-2", () => {
    const first = newDraft([], [openai]);
    expect(first.working).toEqual({ id: "provider", name: "", baseUrl: "", apiKey: "" });
    expect(newDraft([...initialDrafts([openai]), first], [openai]).working.id).toBe("provider-2");
  });

  it("clears defaultModel when its provider is removed", () => {
    const config: AppConfig = { ...defaultConfig(), providers: [openai, local], defaultModel: "openai::gpt-4o" };
    expect(configWithoutProvider(config, "openai")).toMatchObject({ providers: [local], defaultModel: "" });
    expect(configWithoutProvider(config, "local").defaultModel).toBe("openai::gpt-4o");
  });

  it("keeps the user's changes across a change of the saved list and replaces untouched copies", () => {
    const edited: ProviderDraft = { working: { ...openai, apiKey: "nuova" }, saved: openai };
    const fresh: ProviderDraft = { working: { id: "provider", name: "Groq", baseUrl: "", apiKey: "" } };
    const drafts = [edited, { working: local, saved: local }, fresh];
    const renamedLocal = { ...local, name: "Ollama" };
    const synced = syncDrafts(drafts, [openai, local], [{ ...openai, name: "Altro" }, renamedLocal]);
    expect(synced.map((d) => d.working)).toEqual([{ ...openai, apiKey: "nuova" }, renamedLocal, fresh.working]);
    expect(synced.map(isDirty)).toEqual([true, false, true]);

    // Once the new copy is saved, it is an ordinary saved copy.
    const afterSave = syncDrafts(synced, [openai, renamedLocal], [openai, renamedLocal, fresh.working]);
    expect(afterSave.map((d) => [d.working.id, isDirty(d)])).toEqual([
      ["openai", true],
      ["local", false],
      ["provider", false],
    ]);
  });

  it.each<[string, ProviderDraft, Record<string, string>, number, { dot: string; text: string; error: boolean }]>([
    ["unsaved", { working: local }, {}, 0, { dot: "stopped", text: "Modifiche non salvate", error: false }],
    [
      "disabled",
      { working: { ...local, disabled: true }, saved: { ...local, disabled: true } },
      {},
      2,
      { dot: "stopped", text: "Disattivato", error: false },
    ],
    ["failing", { working: local, saved: local }, { local: "401" }, 0, { dot: "error", text: "Errore", error: true }],
    ["listing", { working: local, saved: local }, {}, 1, { dot: "ready", text: "1 modello", error: false }],
    ["no models", { working: local, saved: local }, {}, 0, { dot: "stopped", text: "0 modelli", error: false }],
    [
      "not configured",
      { working: { ...local, baseUrl: " " }, saved: { ...local, baseUrl: " " } },
      {},
      0,
      { dot: "stopped", text: "", error: false },
    ],
  ])("card of a %s provider", (_, draft, errors, count, view) => {
    const models: ListedModel[] = Array.from({ length: count }, (_, i) => ({
      ref: `local::m${i}`,
      id: `m${i}`,
      providerId: "local",
      providerName: "Ollama",
    }));
    expect(providerCardView(draft, errors, models)).toEqual(view);
  });
});

describe("MCP page", () => {
  it("saves a blank text as an empty map and refuses an invalid one", () => {
    expect(mcpServersToSave(checkMcpText("  \n "))).toEqual({});
    const bad = checkMcpText("{ nope");
    expect(bad.state).toBe("invalid");
    expect(mcpServersToSave(bad)).toBeNull();
    const missing = checkMcpText('{"fs": {}}');
    expect(missing).toEqual({ state: "invalid", error: "«mcpServers.fs» deve avere «command» oppure «url»." });
    expect(mcpServersToSave(checkMcpText('{"fs": {"command": "npx", "args": ["-y", "fs"]}}'))).toEqual({
      fs: { command: "npx", args: ["-y", "fs"] },
    });
  });

  const server = (patch: Partial<McpServerState>): McpServerState => ({
    name: "fs",
    status: "stopped",
    tools: [],
    stderr: [],
    disabled: false,
    ...patch,
  });
  it.each([
    [server({}), { dot: "stopped", label: "Fermo", action: "start" }],
    [server({ status: "starting" }), { dot: "starting", label: "Avvio…", action: null }],
    [server({ status: "ready" }), { dot: "ready", label: "Attivo", action: "restart" }],
    [server({ status: "error", error: "x" }), { dot: "error", label: "Errore", action: "restart" }],
    [server({ status: "ready", disabled: true }), { dot: "stopped", label: "Disattivato", action: null }],
  ])("card %#", (state, view) => expect(mcpCardView(state)).toEqual(view));
});

describe("task form inputs", () => {
  it.each([
    ["3", 3],
    ["0", 1],
    ["-4", 1],
    ["", 1],
    ["abc", 1],
  ])("every %j becomes %d", (text, every) => expect(everyFromInput(text)).toBe(every));

  it("reads local date-time fields and ignores what does not parse", () => {
    const at = new Date(2026, 2, 29, 8, 5).getTime();
    expect(toLocalInput(at)).toBe("2026-03-29T08:05");
    expect(fromLocalInput("2026-03-29T08:05")).toBe(at);
    expect(fromLocalInput("")).toBeUndefined();
    expect(fromLocalInput("29/03/2026")).toBeUndefined();
  });
});
