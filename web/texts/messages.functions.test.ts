import { describe, expect, it } from "vitest";
import { messages as m } from "./index";

const REWIND = "Le risposte che verranno sostituite hanno";
const REWIND_END = ". Vuoi annullare anche queste modifiche?";
const SNAPSHOT = "La cartella tornerà com'era prima dei comandi di questo messaggio:";

// The function leaves whose wording depends on their arguments: counts,
// optional parts and composed lines.
const CASES: [string, () => string, string][] = [
  ["chats of a workspace, one", () => m.spaces.chats(1), "1 chat"],
  ["first default knowledge name", () => m.knowledge.defaultName(1), "Nuova knowledge"],
  ["later default knowledge name", () => m.knowledge.defaultName(3), "Nuova knowledge 3"],
  ["code expiry, 0 minutes", () => m.telegram.expires(0), "Il codice scade fra meno di un minuto."],
  ["code expiry, 1 minute", () => m.telegram.expires(1), "Il codice scade fra meno di un minuto."],
  ["code expiry, 2 minutes", () => m.telegram.expires(2), "Il codice scade fra 2 minuti."],
  ["advanced choices, none", () => m.common.advancedSet(0), ""],
  ["advanced choices, one", () => m.common.advancedSet(1), "1 impostata"],
  ["advanced choices, several", () => m.common.advancedSet(4), "4 impostate"],
  ["turn tokens, estimated", () => m.turn.tokens("1.234", true), "~1.234 token"],
  ["turn tokens, reported", () => m.turn.tokens(12, false), "12 token"],
  [
    "answer tokens, reported, no cache",
    () => m.chat.tokens("1.500", "1.200", "300", false, 0),
    "1.500 token · 1.200 in ingresso · 300 in uscita",
  ],
  [
    "answer tokens, estimated, with cache",
    () => m.chat.tokens("1.500", "1.200", "300", true, "800"),
    "~1.500 token · 1.200 in ingresso (800 dalla cache) · 300 in uscita (stima)",
  ],
  [
    "rewind effects, one memory change only",
    () => m.rewind.effects({ files: 0, commands: false, memory: 1 }),
    `${REWIND} cambiato 1 ricordo della memoria${REWIND_END}`,
  ],
  [
    "rewind effects, two phrases",
    () => m.rewind.effects({ files: 1, commands: true, memory: 0 }),
    `${REWIND} modificato 1 file e eseguito comandi${REWIND_END}`,
  ],
  [
    "rewind effects, three phrases",
    () => m.rewind.effects({ files: 2, commands: true, memory: 3 }),
    `${REWIND} modificato 2 file, eseguito comandi e cambiato 3 ricordi della memoria${REWIND_END}`,
  ],
  [
    "bot status, idle, no other chats",
    () => m.telegram.status({ chat: "nuova chat", working: false, model: "gpt-4o", mode: "build", others: 0 }),
    "Chat: nuova chat\nStato: in attesa\nModello: gpt-4o\nModalità: Build",
  ],
  [
    "bot status, working, other chats",
    () => m.telegram.status({ chat: "Report", working: true, model: "qwen", mode: "plan", others: 2 }),
    "Chat: Report\nStato: al lavoro\nModello: qwen\nModalità: Plan\nAltre chat al lavoro: 2",
  ],
  ["schedule, every minute", () => m.tasks.every(1, "minutes", "08:00"), "Ogni minuto"],
  ["schedule, every 3 hours", () => m.tasks.every(3, "hours", "08:00"), "Ogni 3 ore"],
  ["schedule, every day", () => m.tasks.every(1, "days", "08:00"), "Ogni giorno alle 08:00"],
  ["schedule, every 2 weeks", () => m.tasks.every(2, "weeks", "07:30"), "Ogni 2 settimane alle 07:30"],
  [
    "snapshot undo, singulars, no later turns",
    () => m.chat.undoSnapshot(1, 1, 0),
    `${SNAPSHOT} 1 file ripristinato e 1 file creato dopo eliminato.\n\nContinuare?`,
  ],
  [
    "snapshot undo, plurals, one later turn",
    () => m.chat.undoSnapshot(3, 0, 1),
    `${SNAPSHOT} 3 file ripristinati e 0 file creati dopo eliminati.\n\n` +
      "Verranno annullate anche le modifiche del messaggio successivo.\n\nContinuare?",
  ],
  [
    "undo conflict lists one path a line",
    () => m.chat.undoConflict(["a.txt", "src/b.ts"]),
    "Questi file sono stati cambiati dopo la modifica dell'AI e le nuove modifiche andrebbero perse:\n" +
      "a.txt\nsrc/b.ts\n\nAnnullare comunque?",
  ],
  [
    "undo question and result, one and several",
    () => `${m.chat.undoDone(1)} ${m.chat.undoDone(3)} ${m.chat.undoConfirm(3)}`,
    "Modifica annullata. 3 modifiche annullate. " +
      "Annullare le 3 modifiche di questo messaggio e ripristinare i file com'erano prima?",
  ],
  [
    "memory question, global scope word",
    () => m.memory.confirmAdd(m.memory.scopeGlobal),
    "Salvare questo ricordo nella memoria globale?",
  ],
  [
    "memory question, any other scope word",
    () => `${m.memory.confirmAdd("progetto")} ${m.memory.confirmRemove("altro")}`,
    "Salvare questo ricordo nella memoria del progetto? Cancellare questo ricordo dalla memoria del progetto?",
  ],
  [
    "memory not read notice",
    () => m.memory.notRead(m.memory.scopeProject, "Accesso negato."),
    "Memoria progetto non usata in questa risposta. Accesso negato.",
  ],
  [
    "trimmed results, one",
    () => m.context.trimmed(1),
    "Contesto quasi pieno: un risultato vecchio accorciato per il modello. La chat resta completa.",
  ],
  [
    "trimmed results, several",
    () => m.context.trimmed(3),
    "Contesto quasi pieno: 3 risultati vecchi accorciati per il modello. La chat resta completa.",
  ],
  [
    "parameter message from its rule",
    () => m.params.invalid("modelParams.topK", m.params.ruleInteger(0)),
    "«modelParams.topK» deve essere un numero intero maggiore o uguale a 0.",
  ],
  [
    "parameter message, number range",
    () => m.params.invalid("providers.temperature", m.params.ruleNumber(0, 2)),
    "«providers.temperature» deve essere un numero tra 0 e 2.",
  ],
  [
    "activity labels with empty paths",
    () => `${m.multi.activity.list("")} | ${m.multi.activity.inspect("")} | ${m.multi.activity.list("src")}`,
    "Elenca la cartella | Controlla la pagina principale | Elenca src",
  ],
  [
    "activity labels of skills and MCP tools",
    () => `${m.multi.activity.skillFile("pdf", "ref.md")} | ${m.multi.activity.mcp("github", "search")}`,
    "Legge ref.md dalla skill pdf | github · search",
  ],
  [
    "routed model with and without the requested one",
    () => `${m.chat.routedHint("x/y", "z")} | ${m.chat.routedHint("x/y")}`,
    "Risposta generata da x/y (richiesto: z), secondo il provider (intestazione x-routed-via) | " +
      "Risposta generata da x/y, secondo il provider (intestazione x-routed-via)",
  ],
  [
    "model unavailable texts",
    () => `${m.chat.providerOff("gpt-4o · Lab", "Lab")} ${m.chat.providerMissing("qwen")}`,
    "Il provider «Lab» è disattivato: attivalo in Provider o scegli un modello diverso da «gpt-4o · Lab». " +
      "Il provider del modello «qwen» non è più configurato: scegli un altro modello.",
  ],
  ["provider connection test, one model", () => m.providers.testOk(1), "Connessione riuscita: 1 modello disponibile."],
  [
    "headless confirmation for an MCP tool",
    () => m.cli.needsConfirm(m.cli.wantsMcp("github", "create_issue")),
    "pelmora: serve una conferma per usare lo strumento «create_issue» del server MCP «github». " +
      "Rilancia con --yes per approvare in automatico.",
  ],
];

describe("catalogue functions", () => {
  it.each(CASES)("%s", (_name, text, expected) => {
    expect(text()).toBe(expected);
  });
});
