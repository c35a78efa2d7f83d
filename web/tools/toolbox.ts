// The tools the model may call in one turn: built once from the turn's options, offered in a
// fixed order, and run so that every outcome, failures included, is a result for the model.
import { errorMessage } from "../backend/errors";
import type { BackendFacade } from "../backend/types";
import { listTree } from "../storage/listing";
import type { ImageRef } from "../storage/records";
import type { ConfirmFn } from "./approvals";
import type { KnowledgeSearch } from "./knowledgeIndex";
import { createFileTools, type FileChangeNotice } from "./fileTools";
import { createInspectPageTool, type InspectPageHook } from "./inspectPage";
import { CATALOGUE_THRESHOLD, catalogueTools } from "./mcpCatalogue";
import { readResultTool, ResultStore } from "./resultStore";
import { SeenFiles } from "./seenFiles";
import { createCommandTool, type CommandRegistry } from "./shellTool";
import {
  makeToolSpec,
  rawParam,
  stringParam,
  truncateResult,
  type RunContext,
  type ToolArgs,
  type ToolEntry,
  type ToolResult,
  type ToolDefinition,
} from "./tool";
import { VerificationTracker } from "./verification";
import { normalizeAskUser, type UserQuestion } from "./askUser";

export { normalizeAskUser, type UserQuestion };

export interface SkillInfo {
  name: string;
  description: string;
  body: string;
  folder: string;
  loop?: true;
}

export interface MemoryChangeRequest {
  action: "add" | "update" | "remove";
  scope: "global" | "project";
  text: string;
  previous?: string;
}

export interface MemoryHook {
  project: boolean;
  change(request: MemoryChangeRequest): Promise<string>;
}

export interface LoopHook {
  start(skill: string, goal: string): Promise<string> | string;
  finish(summary: string): Promise<string> | string;
}

export interface ToolBoxOptions {
  /** The facade every tool reaches the files, commands and data folder through. */
  backend: BackendFacade;
  workspace?: string;
  skills?: SkillInfo[];
  mcpServers?: string[];
  /** The chat's knowledge base, searched by search_knowledge. */
  knowledge?: KnowledgeSearch;
  mode?: "plan" | "build";
  allowCommands?: boolean;
  confirm: ConfirmFn;
  askUser?: (question: UserQuestion, signal?: AbortSignal) => Promise<string>;
  memory?: MemoryHook;
  loop?: LoopHook;
  knownFiles?: { path: string; content: string }[];
  saveToolImage?: (toolName: string, image: { mime: string; data: string }) => Promise<ImageRef>;
  inspectPage?: InspectPageHook;
  beforeCommand?: (command: string) => Promise<void>;
  /** Awaited before any tool runs (the turn's message stored first); a rejection refuses the call. */
  beforeRun?: () => Promise<void>;
  onChange?: (change: FileChangeNotice) => void;
  writeScope?: string[];
  /** Makes the entries of the ready MCP servers' tools (the MCP module provides it). */
  buildMcpTools?: (
    servers: string[],
    store: ResultStore,
    confirm: ConfirmFn,
    saveToolImage?: ToolBoxOptions["saveToolImage"],
  ) => ToolEntry[];
  /** The registry whose stop ends running commands; the page's own one by default. */
  commands?: CommandRegistry;
}

function askUserTool(ask: NonNullable<ToolBoxOptions["askUser"]>): ToolEntry {
  return {
    definition: makeToolSpec(
      "ask_user",
      "Fa una domanda all'utente e attende la risposta. Una sola domanda per chiamata, con 2-4 risposte suggerite brevi; l'utente può sceglierne una o scrivere una risposta diversa.",
      {
        question: { type: "string", description: "La domanda, breve e chiara." },
        options: { type: "array", items: { type: "string" }, description: "Da 2 a 4 risposte suggerite, brevi." },
      },
      ["question", "options"],
    ),
    async run(args, context) {
      return `Risposta dell'utente: ${await ask(normalizeAskUser(args), context.signal)}`;
    },
  };
}

function skillTools(backend: BackendFacade, skills: SkillInfo[]): ToolEntry[] {
  const find = (name: string): SkillInfo => {
    const skill = skills.find((s) => s.name === name || s.folder === name);
    if (!skill) throw new Error(`Skill non trovata: ${name}. Disponibili: ${skills.map((s) => s.name).join(", ")}`);
    return skill;
  };
  const nameParam = { type: "string" as const, description: "Nome della skill." };
  return [
    {
      definition: makeToolSpec("load_skill", "Carica le istruzioni complete di una skill.", { name: nameParam }, [
        "name",
      ]),
      async run(args) {
        const skill = find(stringParam(args, "name"));
        const base = `skills/${skill.folder}/`;
        const extras = (await listTree(backend, null, `skills/${skill.folder}`))
          .filter((entry) => !entry.isDir && entry.name !== "SKILL.md")
          .map((entry) => (entry.path.startsWith(base) ? entry.path.slice(base.length) : entry.path));
        const more =
          extras.length > 0
            ? `\n\n---\nFile aggiuntivi della skill (leggibili con read_skill_file): ${extras.join(", ")}`
            : "";
        return truncateResult(skill.body + more);
      },
    },
    {
      definition: makeToolSpec(
        "read_skill_file",
        "Legge un file aggiuntivo all'interno di una skill.",
        { name: nameParam, path: { type: "string", description: "Percorso relativo del file nella skill." } },
        ["name", "path"],
      ),
      async run(args) {
        const skill = find(stringParam(args, "name"));
        const path = stringParam(args, "path");
        if (path.split(/[\\/]/).includes("..")) throw new Error("Percorso non consentito");
        const text = await backend.read(null, `skills/${skill.folder}/${path}`);
        if (text === null) throw new Error(`File non trovato nella skill: ${path}`);
        return truncateResult(text);
      },
    },
  ];
}

function knowledgeTool(knowledge: KnowledgeSearch): ToolEntry {
  return {
    definition: makeToolSpec(
      "search_knowledge",
      "Cerca altri passaggi nei documenti della knowledge.",
      { query: { type: "string", description: "Parole chiave da cercare." } },
      ["query"],
    ),
    async run(args) {
      const found = await knowledge.search(stringParam(args, "query"), 8);
      if (found.length === 0) return "Nessun passaggio pertinente.";
      return truncateResult(found.map((s) => `${s.docName} (parte ${s.chunk + 1}):\n${s.text}`).join("\n\n---\n\n"));
    },
  };
}

function memoryTools(memory: MemoryHook): ToolEntry[] {
  const scope = {
    type: "string" as const,
    enum: memory.project ? ["global", "project"] : ["global"],
    description: memory.project
      ? '"global" per ciò che riguarda l\'utente (vale in tutte le chat), "project" per ciò che riguarda il progetto della cartella di lavoro.'
      : '"global" per ciò che riguarda l\'utente (vale in tutte le chat).',
  };
  const scopeOf = (args: ToolArgs): "global" | "project" => {
    if (rawParam(args, "scope") !== "project") return "global";
    if (!memory.project) throw new Error('Questa chat non ha una cartella di lavoro: usa scope "global".');
    return "project";
  };
  return [
    {
      definition: makeToolSpec(
        "remember",
        "Salva un ricordo per le chat future: una frase breve e autonoma. Con «replaces» sostituisce un ricordo superato (indicane il testo esatto come compare nella sezione Memoria).",
        {
          text: { type: "string", description: "Il ricordo, una frase (massimo 300 caratteri)." },
          scope,
          replaces: { type: "string", description: "Testo esatto del ricordo da sostituire, se ne aggiorna uno." },
        },
        ["text", "scope"],
      ),
      async run(args) {
        const where = scopeOf(args);
        const text = stringParam(args, "text");
        const replaces = rawParam(args, "replaces");
        return memory.change(
          typeof replaces === "string" && replaces.trim() !== ""
            ? { action: "update", scope: where, text, previous: replaces }
            : { action: "add", scope: where, text },
        );
      },
    },
    {
      definition: makeToolSpec(
        "forget",
        "Cancella un ricordo non più valido, indicandone il testo esatto.",
        { text: { type: "string", description: "Testo esatto del ricordo da cancellare." }, scope },
        ["text", "scope"],
      ),
      async run(args) {
        const where = scopeOf(args);
        return memory.change({ action: "remove", scope: where, text: stringParam(args, "text") });
      },
    },
  ];
}

function loopTools(loop: LoopHook): ToolEntry[] {
  return [
    {
      definition: makeToolSpec(
        "loop_start",
        "Avvia un loop agentico con una skill ciclica già caricata: dopo ogni tua risposta Pelmora ti rilancia, finché non chiami loop_finish.",
        {
          skill: { type: "string", description: "Nome della skill ciclica." },
          goal: { type: "string", description: "Obiettivo del loop, in una o due frasi." },
        },
        ["skill", "goal"],
      ),
      run: async (args) => loop.start(stringParam(args, "skill"), stringParam(args, "goal")),
    },
    {
      definition: makeToolSpec(
        "loop_finish",
        "Chiude il loop agentico in corso: obiettivo raggiunto, oppure impossibile proseguire.",
        { summary: { type: "string", description: "Com'è finito il lavoro, in poche righe." } },
        ["summary"],
      ),
      run: async (args) => loop.finish(stringParam(args, "summary")),
    },
  ];
}

const PLAN_EXCLUDED = new Set(["write_file", "edit_file", "run_command"]);

export class ToolBox {
  readonly tools = new Map<string, ToolEntry>();
  readonly unverified = new VerificationTracker();
  readonly seen = new SeenFiles();
  readonly results = new ResultStore();
  private readonly beforeRun?: () => Promise<void>;

  constructor(options: ToolBoxOptions) {
    this.beforeRun = options.beforeRun;
    for (const file of options.knownFiles ?? []) this.seen.set(file.path, file.content);
    const root = options.workspace || undefined;
    const entries: ToolEntry[] = [];

    if (root) {
      entries.push(
        ...createFileTools({
          backend: options.backend,
          root,
          confirm: options.confirm,
          onChange: options.onChange,
          writeScope: options.writeScope,
          seen: this.seen,
          unverified: this.unverified,
        }),
      );
      if (options.allowCommands) {
        entries.push(
          createCommandTool({
            backend: options.backend,
            root,
            confirm: options.confirm,
            unverified: this.unverified,
            beforeCommand: options.beforeCommand,
            registry: options.commands,
          }),
        );
      }
    }
    if (options.skills && options.skills.length > 0) entries.push(...skillTools(options.backend, options.skills));
    if (options.knowledge && options.knowledge.documents > 0) {
      entries.push(knowledgeTool(options.knowledge));
    }
    const mcp =
      options.mcpServers && options.mcpServers.length > 0 && options.buildMcpTools
        ? options.buildMcpTools(options.mcpServers, this.results, options.confirm, options.saveToolImage)
        : [];
    if (mcp.length > 0) {
      const size = JSON.stringify(mcp.map((entry) => entry.definition)).length;
      entries.push(...(size > CATALOGUE_THRESHOLD ? catalogueTools(mcp) : mcp), readResultTool(this.results));
    }
    if (options.mode === "plan" && options.askUser) entries.push(askUserTool(options.askUser));
    if (root && options.inspectPage) entries.push(createInspectPageTool(options.inspectPage));
    if (options.memory) entries.push(...memoryTools(options.memory));
    if (options.loop) entries.push(...loopTools(options.loop));

    for (const entry of entries) {
      const name = entry.definition.function.name;
      if (options.mode === "plan" && PLAN_EXCLUDED.has(name)) continue;
      this.tools.set(name, entry);
    }
  }

  names(): string[] {
    return [...this.tools.keys()];
  }

  definitions(): ToolDefinition[] {
    return [...this.tools.values()].map((entry) => entry.definition);
  }

  forget(path: string): void {
    this.seen.forget(path);
  }

  /** Runs one call; never throws. */
  async run(name: string, argsText: string, context: RunContext = {}): Promise<ToolResult> {
    const entry = this.tools.get(name);
    if (!entry) return { output: `Strumento sconosciuto: ${name}`, error: true };
    let args: unknown = {};
    if (argsText.trim() !== "") {
      try {
        args = JSON.parse(argsText);
      } catch {
        args = undefined;
      }
    }
    // JSON null carries no parameters at all: treated like text that is no JSON.
    if (args === undefined || args === null) {
      return { output: "Argomenti non validi: serve un oggetto JSON.", error: true };
    }
    try {
      await this.beforeRun?.();
    } catch (err) {
      return {
        output: `Errore: strumento non eseguito, il messaggio non è stato salvato: ${errorMessage(err)}`,
        error: true,
      };
    }
    try {
      const result = await entry.run(args, context);
      if (typeof result === "string") return { output: result, error: false };
      const output = typeof result?.text === "string" ? result.text : String(result?.text ?? "");
      return result.images ? { output, error: false, images: result.images } : { output, error: false };
    } catch (err) {
      return { output: `Errore: ${errorMessage(err)}`, error: true };
    }
  }
}
