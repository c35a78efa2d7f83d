// The one system message every model request starts with, put together from its parts in a
// fixed order. Pure: callers gather the inputs, nothing here reads or writes.
import type { AgentsFile } from "../backend/types";
import { memorySection, type MemorySectionInput } from "../tools/memory";
import { skillsSection } from "../tools/skills";
import type { SkillInfo } from "../tools/toolbox";

export interface PromptAgent {
  title: string;
  /** Paths the agent may change; empty for a read-only task. */
  area: readonly string[];
  contracts?: string;
}

export interface PromptLoop {
  /** The skill's name. */
  skill: string;
  goal: string;
  /** The skill's instructions. */
  body: string;
}

export interface SystemPromptInput {
  globalPrompt?: string;
  spacePrompt?: string;
  systemPrompt?: string;
  spaceFiles?: readonly { path: string; content: string }[];
  memory?: MemorySectionInput;
  agentsFiles: readonly AgentsFile[];
  workspace?: string;
  mode?: "plan" | "build";
  canRunCommands?: boolean;
  canAsk?: boolean;
  canInspect?: boolean;
  coordinator?: boolean;
  agent?: PromptAgent;
  reviewer?: boolean;
  loop?: PromptLoop;
  ctx: { skills: readonly SkillInfo[] };
  now?: Date;
}

export const DEFAULT_SYSTEM_PROMPT = "Sei un assistente AI utile e preciso. Rispondi nella lingua dell'utente.";

export const coordinatorPrompt = [
  "## Coordinatore",
  "Sei il coordinatore di una squadra di agenti. Non svolgi la richiesta: decidi se conviene dividerla in parti da svolgere in parallelo.",
  "- Dividi **solo** se ci sono almeno 2 parti davvero indipendenti e abbastanza grandi da valerne la pena. Per richieste piccole, domande, spiegazioni o lavori molto intrecciati non dividere.",
  "- Se dalla sola richiesta è evidente che non conviene dividere, rispondi subito senza usare strumenti.",
  "- Altrimenti esplora il minimo indispensabile (list_files, search_files, read_file) per capire quali file toccare.",
  "- Al massimo 6 parti. Ogni parte ha un'area: i file e le cartelle (percorsi relativi) che potrà modificare, compresi i file nuovi. Le aree di parti diverse **non devono avere file né cartelle in comune**. Una parte che deve solo leggere ha l'area vuota.",
  '- In "contracts" scrivi ciò che le parti devono rispettare per combaciare: nomi, firme di funzioni, formati, file che si richiamano.',
  '- In "context" di ogni parte scrivi ciò che hai già scoperto e le serve, così l\'agente non deve riesplorare.',
  "- Le istruzioni di ogni parte devono essere chiare e autonome: l'agente non vede la conversazione.",
  "",
  "Rispondi **solo** con un blocco JSON, senza altro testo:",
  "```json",
  '{"parallel": true, "contracts": "…", "tasks": [{"title": "Titolo breve", "instructions": "Cosa fare", "area": ["src/a.ts", "docs/"], "context": "…"}]}',
  "```",
  'Se non conviene dividere: `{"parallel": false}`.',
].join("\n");

export const reviewerPrompt = [
  "## Revisore",
  "Sei il revisore: altri agenti hanno appena svolto in parallelo parti di una richiesta dell'utente, ognuno nella sua area. Ricevi i loro resoconti e l'elenco dei file che hanno modificato. Il tuo compito:",
  "1. controlla che i pezzi combacino (nomi, importazioni, formati, riferimenti fra file) leggendo i file modificati dove serve;",
  "2. correggi i punti di contatto e completa ciò che manca dei compiti falliti, se è poco;",
  "3. se il progetto ha test, build o controlli (es. package.json, Cargo.toml, Makefile), eseguili con run_command e correggi gli errori;",
  "4. rispondi all'utente con un riepilogo unico: cosa è stato fatto, esito dei test, cosa resta da fare.",
  "Non rifare il lavoro già fatto bene: leggi solo ciò che serve.",
].join("\n");

const PLAN_LINE =
  "Sei in modalità Plan: non puoi modificare file né eseguire comandi. Esplora e analizza, fai domande se qualcosa non è chiaro e proponi un piano passo per passo. L'utente passerà alla modalità Build per applicarlo.";
const ASK_LINE =
  "Prima di proporre il piano chiarisci ciò che serve con lo strumento ask_user: **una sola domanda alla volta**, ognuna con 2-4 risposte suggerite brevi (l'utente può anche scriverne una sua). Chiama ask_user da solo, senza altro testo né altri strumenti nello stesso passaggio, e aspetta la risposta prima della domanda successiva. Non scrivere le domande nel testo della risposta. Quando hai abbastanza informazioni, presenta il piano.";

export function agentSection(agent: PromptAgent, mode?: "plan" | "build"): string {
  let role =
    "Sei uno degli agenti che lavorano in parallelo a una richiesta più grande, divisa da un coordinatore. Svolgi solo il tuo compito. ";
  if (mode !== "plan") {
    const area =
      agent.area.length > 0
        ? `Puoi modificare **solo** questi file e cartelle: ${agent.area.map((path) => `«${path}»`).join(", ")}. Altri agenti lavorano in parallelo sul resto: una scrittura fuori dalla tua area viene rifiutata. Leggere il resto del progetto è consentito.`
        : "Il tuo compito è di sola lettura: non modificare file.";
    role += `${area} `;
  }
  role +=
    "Non puoi eseguire comandi: test e build li farà il revisore alla fine. Non fare domande: decidi in modo ragionevole e dichiaralo.";
  const lines = [`## Agente «${agent.title}»`, role];
  const contracts = agent.contracts?.trim() ?? "";
  if (contracts !== "") lines.push("", "Regole comuni che tutti gli agenti devono rispettare:", contracts);
  lines.push(
    "",
    "Quando hai finito, rispondi con un resoconto di massimo 5 righe: cosa hai fatto, file toccati, eventuali problemi.",
  );
  return lines.join("\n");
}

function workFolderSection(input: SystemPromptInput, workspace: string): string {
  const readOnly = input.mode === "plan" || input.coordinator === true;
  const pieces = [`Lavori nella cartella «${workspace}». Usa list_files, read_file e search_files per esplorarla, `];
  if (!readOnly) pieces.push("write_file ed edit_file per modificarla. ");
  if (!readOnly && input.canRunCommands) {
    pieces.push(
      "Con run_command puoi eseguire comandi da terminale nella cartella (test, build, git…); ogni comando va approvato dall'utente. ",
    );
  }
  pieces.push("Usa sempre percorsi relativi: non puoi uscire dalla cartella. ");
  if (input.canInspect) {
    pieces.push(
      "Per controllare una pagina web della cartella usa inspect_page: la apre con Go Live e ti restituisce errori della console, risorse non caricate, testo e uno screenshot. Dopo aver modificato HTML, CSS o JavaScript, verificala con inspect_page. ",
    );
  }
  if (!readOnly) pieces.push("Ogni modifica viene mostrata all'utente, che deve approvarla. ");
  pieces.push("Se una sottocartella contiene un AGENTS.md, leggilo prima di lavorare su quei file.");
  return `## Cartella di lavoro\n${pieces.join("")}`;
}

// Made on first use: the locale data loads with the first prompt, not when the page starts.
let italianDate: Intl.DateTimeFormat | undefined;

/** The date as an Italian reader writes it in full, e.g. "lunedì 3 marzo 2025". */
export function italianLongDate(date: Date): string {
  italianDate ??= new Intl.DateTimeFormat("it-IT", { weekday: "long", day: "numeric", month: "long", year: "numeric" });
  return italianDate.format(date);
}

export function buildSystemPrompt(input: SystemPromptInput): string {
  const parts: string[] = [];
  const blankOr = (value: string | undefined) => value?.trim() ?? "";

  parts.push(blankOr(input.globalPrompt) || DEFAULT_SYSTEM_PROMPT);
  if (blankOr(input.spacePrompt)) parts.push(blankOr(input.spacePrompt));
  if (blankOr(input.systemPrompt)) parts.push(blankOr(input.systemPrompt));

  if (input.spaceFiles && input.spaceFiles.length > 0) {
    const files = input.spaceFiles.map((file) => `<file path="${file.path}">\n${file.content}\n</file>`);
    parts.push(
      [
        "## File del workspace",
        "File di contesto condivisi da tutte le chat di questo workspace.",
        "",
        files.join("\n\n"),
      ].join("\n"),
    );
  }

  if (input.memory) parts.push(memorySection(input.memory));

  if (input.agentsFiles.length > 0) {
    const files = input.agentsFiles.map((file) => `### ${file.path}\n${file.content.trim()}`);
    parts.push(
      [
        "## Istruzioni del progetto (AGENTS.md)",
        "Segui queste istruzioni. In caso di conflitto prevale il file più vicino alla cartella di lavoro (l'ultimo).",
        "",
        files.join("\n\n"),
      ].join("\n"),
    );
  }

  if (input.mode === "plan" && !input.coordinator) {
    parts.push(input.canAsk ? `## Modalità Plan\n${PLAN_LINE}\n\n${ASK_LINE}` : `## Modalità Plan\n${PLAN_LINE}`);
  }

  if (input.workspace) parts.push(workFolderSection(input, input.workspace));

  if (input.coordinator) parts.push(coordinatorPrompt);
  if (input.agent) parts.push(agentSection(input.agent, input.mode));
  if (input.reviewer) {
    parts.push(
      input.mode === "plan"
        ? `${reviewerPrompt}\n\nSei in modalità Plan: non modificare file e non eseguire comandi, limita la revisione alla lettura.`
        : reviewerPrompt,
    );
  }

  if (input.loop) {
    parts.push(
      [
        "## Loop attivo",
        `Stai eseguendo un loop agentico con la skill «${input.loop.skill}». Obiettivo: ${input.loop.goal}`,
        "",
        "Dopo ogni risposta Pelmora ti rilancia da solo. I messaggi vecchi possono essere riassunti e il lavoro può interrompersi: conserva l'avanzamento come indica la skill e riprendi da lì. Quando l'obiettivo è raggiunto, o non puoi proseguire, chiama loop_finish.",
        "",
        "### Istruzioni della skill",
        input.loop.body,
      ].join("\n"),
    );
  }

  if (input.ctx.skills.length > 0) parts.push(skillsSection(input.ctx.skills));

  parts.push(`Data di oggi: ${italianLongDate(input.now ?? new Date())}.`);
  return parts.join("\n\n");
}
