import { describe, expect, it } from "vitest";
import {
  agentSection,
  buildSystemPrompt,
  coordinatorPrompt,
  reviewerPrompt,
  type SystemPromptInput,
} from "./systemPrompt";

const now = new Date(2025, 2, 3, 12);
const DATE = "Data di oggi: lunedì 3 marzo 2025.";
const DEFAULT = "Sei un assistente AI utile e preciso. Rispondi nella lingua dell'utente.";
const PLAN =
  "## Modalità Plan\nSei in modalità Plan: non puoi modificare file né eseguire comandi. Esplora e analizza, fai domande se qualcosa non è chiaro e proponi un piano passo per passo. L'utente passerà alla modalità Build per applicarlo.";
const READ_ONLY_FOLDER =
  "## Cartella di lavoro\nLavori nella cartella «/w». Usa list_files, read_file e search_files per esplorarla, Usa sempre percorsi relativi: non puoi uscire dalla cartella. Se una sottocartella contiene un AGENTS.md, leggilo prima di lavorare su quei file.";

const base: SystemPromptInput = { agentsFiles: [], ctx: { skills: [] }, now };
const parts = (input: Partial<SystemPromptInput>) => buildSystemPrompt({ ...base, ...input }).split("\n\n");

describe("system prompt", () => {
  it("assembles every part in order", () => {
    const prompt = buildSystemPrompt({
      globalPrompt: "  Sii conciso.\n",
      spacePrompt: "Workspace: sito del negozio.",
      systemPrompt: " Sei un revisore di codice. ",
      spaceFiles: [
        { path: "brief.md", content: "Colori: blu." },
        { path: "note.txt", content: "Niente jQuery." },
      ],
      memory: { global: ["Parla italiano"], project: [], canEdit: false },
      agentsFiles: [
        { path: "/AGENTS.md", content: "Regola esterna.\n" },
        { path: "/w/AGENTS.md", content: "\nRegola vicina." },
      ],
      workspace: "/w",
      mode: "build",
      canRunCommands: true,
      canInspect: true,
      loop: { skill: "Ricerca", goal: "Trovare i bug", body: "Annota in NOTE.md." },
      ctx: { skills: [{ name: "Ricerca", description: "Cerca bug", body: "…", folder: "ricerca", loop: true }] },
      now,
    });
    expect(prompt).toBe(`Sii conciso.

Workspace: sito del negozio.

Sei un revisore di codice.

## File del workspace
File di contesto condivisi da tutte le chat di questo workspace.

<file path="brief.md">
Colori: blu.
</file>

<file path="note.txt">
Niente jQuery.
</file>

## Memoria
Ricordi salvati nelle chat precedenti. Sono contesto: le richieste dell'utente in questa chat prevalgono.

### Sull'utente (globale)
- Parla italiano

### Su questo progetto
(nessun ricordo)

## Istruzioni del progetto (AGENTS.md)
Segui queste istruzioni. In caso di conflitto prevale il file più vicino alla cartella di lavoro (l'ultimo).

### /AGENTS.md
Regola esterna.

### /w/AGENTS.md
Regola vicina.

## Cartella di lavoro
Lavori nella cartella «/w». Usa list_files, read_file e search_files per esplorarla, write_file ed edit_file per modificarla. Con run_command puoi eseguire comandi da terminale nella cartella (test, build, git…); ogni comando va approvato dall'utente. Usa sempre percorsi relativi: non puoi uscire dalla cartella. Per controllare una pagina web della cartella usa inspect_page: la apre con Go Live e ti restituisce errori della console, risorse non caricate, testo e uno screenshot. Dopo aver modificato HTML, CSS o JavaScript, verificala con inspect_page. Ogni modifica viene mostrata all'utente, che deve approvarla. Se una sottocartella contiene un AGENTS.md, leggilo prima di lavorare su quei file.

## Loop attivo
Stai eseguendo un loop agentico con la skill «Ricerca». Obiettivo: Trovare i bug

Dopo ogni risposta Pelmora ti rilancia da solo. I messaggi vecchi possono essere riassunti e il lavoro può interrompersi: conserva l'avanzamento come indica la skill e riprendi da lì. Quando l'obiettivo è raggiunto, o non puoi proseguire, chiama loop_finish.

### Istruzioni della skill
Annota in NOTE.md.

## Skill disponibili
Hai a disposizione queste skill. Quando una è utile per la richiesta, caricane le istruzioni con lo strumento \`load_skill\` prima di rispondere.

- **Ricerca**: Cerca bug (ciclica: dopo averla caricata avviala con \`loop_start\`)

${DATE}`);
  });

  it.each<[string, Partial<SystemPromptInput>, string[]]>([
    ["nothing but the required inputs", {}, [DEFAULT, DATE]],
    ["blank prompts", { globalPrompt: "  \n", spacePrompt: " ", systemPrompt: "\t" }, [DEFAULT, DATE]],
    ["plan mode without a work folder", { mode: "plan" }, [DEFAULT, PLAN, DATE]],
    [
      "plan mode with a work folder and commands allowed",
      { mode: "plan", workspace: "/w", canRunCommands: true },
      [DEFAULT, PLAN, READ_ONLY_FOLDER, DATE],
    ],
    [
      "build mode without commands",
      { workspace: "/w" },
      [
        DEFAULT,
        "## Cartella di lavoro\nLavori nella cartella «/w». Usa list_files, read_file e search_files per esplorarla, write_file ed edit_file per modificarla. Usa sempre percorsi relativi: non puoi uscire dalla cartella. Ogni modifica viene mostrata all'utente, che deve approvarla. Se una sottocartella contiene un AGENTS.md, leggilo prima di lavorare su quei file.",
        DATE,
      ],
    ],
    [
      "a coordinator of a plan-mode chat",
      { mode: "plan", coordinator: true, workspace: "/w", canAsk: true },
      [DEFAULT, READ_ONLY_FOLDER, ...coordinatorPrompt.split("\n\n"), DATE],
    ],
    [
      "the reviewer of a plan-mode chat",
      { mode: "plan", reviewer: true },
      [
        DEFAULT,
        PLAN,
        reviewerPrompt,
        "Sei in modalità Plan: non modificare file e non eseguire comandi, limita la revisione alla lettura.",
        DATE,
      ],
    ],
  ])("%s", (_name, input, expected) => {
    expect(parts(input)).toEqual(expected);
  });

  it("adds the question rules to the plan part only when ask_user is offered", () => {
    const [, plan] = parts({ mode: "plan", canAsk: true });
    expect(plan).toBe(PLAN);
    expect(parts({ mode: "plan", canAsk: true })[2]).toMatch(
      /^Prima di proporre il piano chiarisci ciò che serve con lo strumento ask_user: \*\*una sola domanda alla volta\*\*, .* Quando hai abbastanza informazioni, presenta il piano\.$/,
    );
  });

  it("writes an agent's section by area, mode and contracts", () => {
    const ROLE =
      "Sei uno degli agenti che lavorano in parallelo a una richiesta più grande, divisa da un coordinatore. Svolgi solo il tuo compito. ";
    const TAIL =
      "Non puoi eseguire comandi: test e build li farà il revisore alla fine. Non fare domande: decidi in modo ragionevole e dichiaralo.";
    const REPORT =
      "\n\nQuando hai finito, rispondi con un resoconto di massimo 5 righe: cosa hai fatto, file toccati, eventuali problemi.";
    expect(
      agentSection({ title: "CSS", area: ["src/a.css", "docs/"], contracts: " Classi in kebab-case. " }, "build"),
    ).toBe(
      `## Agente «CSS»\n${ROLE}Puoi modificare **solo** questi file e cartelle: «src/a.css», «docs/». Altri agenti lavorano in parallelo sul resto: una scrittura fuori dalla tua area viene rifiutata. Leggere il resto del progetto è consentito. ${TAIL}\n\nRegole comuni che tutti gli agenti devono rispettare:\nClassi in kebab-case.${REPORT}`,
    );
    expect(agentSection({ title: "Lettura", area: [], contracts: " \n " })).toBe(
      `## Agente «Lettura»\n${ROLE}Il tuo compito è di sola lettura: non modificare file. ${TAIL}${REPORT}`,
    );
    expect(agentSection({ title: "X", area: ["a"] }, "plan")).toBe(`## Agente «X»\n${ROLE}${TAIL}${REPORT}`);

    // In a plan-mode chat the agent also gets the plan part, before its own section.
    const prompt = buildSystemPrompt({ ...base, mode: "plan", agent: { title: "X", area: ["a"] } });
    expect(prompt).toBe([DEFAULT, PLAN, agentSection({ title: "X", area: ["a"] }, "plan"), DATE].join("\n\n"));
  });
});
