// Texts of the chat page, the composer, turn summaries and rewind, slash
// commands, context notices, agentic loops, the answer schema and the code
// editor.
import { countText, type Figure } from "./plural";

export interface RewindEffectsText {
  files: number;
  commands: boolean;
  memory: number;
}

export interface Suggestion {
  title: string;
  prompt: string;
}

// "a", "a e b", "a, b e c".
function joinPhrases(phrases: string[]): string {
  if (phrases.length <= 1) return phrases.join("");
  return `${phrases.slice(0, -1).join(", ")} e ${phrases[phrases.length - 1]}`;
}

function hasFigure(value: Figure | null | undefined): value is Figure {
  return value !== undefined && value !== null && value !== "" && value !== 0 && value !== "0";
}

export const turn = {
  commands: (n: number) => countText(n, "comando", "comandi"),
  tools: (n: number) => countText(n, "strumento", "strumenti"),
  memory: (n: number) => countText(n, "ricordo", "ricordi"),
  tokens: (count: Figure, estimated: boolean) => `${estimated ? "~" : ""}${count} token`,
  show: "Mostra cosa ha fatto l'AI in questo messaggio",
  hide: "Nascondi i dettagli",
  filesTitle: "File",
  commandsTitle: "Comandi",
  toolsTitle: "Strumenti",
  failed: "non riuscito",
  errors: (n: number) => countText(n, "errore", "errori"),
  openChanges: "Apri il pannello dei file modificati",
  undoHint: "Annulla le modifiche ai file e gli effetti dei comandi di questo messaggio",
};

export const rewind = {
  edit: "Modifica",
  editHint: "Modifica il messaggio e rifai la risposta",
  regenerate: "Rigenera",
  regenerateHint: "Genera di nuovo questa risposta",
  save: "Invia",
  cancel: "Annulla",
  effects: (effects: RewindEffectsText) => {
    const phrases: string[] = [];
    if (effects.files > 0) phrases.push(`modificato ${effects.files} file`);
    if (effects.commands) phrases.push("eseguito comandi");
    if (effects.memory > 0) {
      phrases.push(
        effects.memory === 1 ? "cambiato 1 ricordo della memoria" : `cambiato ${effects.memory} ricordi della memoria`,
      );
    }
    return `Le risposte che verranno sostituite hanno ${joinPhrases(phrases)}. Vuoi annullare anche queste modifiche?`;
  },
  effectsTitle: "Modifiche delle risposte sostituite",
  undoEffects: "Annulla le modifiche",
  keepEffects: "Mantienile",
  laterTurns: (n: number) =>
    n === 1 ? "Anche il messaggio successivo verrà tolto." : `Anche i ${n} messaggi successivi verranno tolti.`,
};

const phase = {
  agents: "Leggo le istruzioni di AGENTS.md…",
  knowledge: "Carico la knowledge…",
  mcp: (names: readonly string[]) => `Avvio i server MCP: ${names.join(", ")}…`,
  memory: "Leggo la memoria…",
};

const suggestions: Suggestion[] = [
  { title: "Riassumi", prompt: "Riassumi in cinque punti i contenuti della knowledge selezionata." },
  {
    title: "Esplora la cartella",
    prompt: "Guarda i file della cartella di lavoro e spiegami com'è organizzato il progetto.",
  },
  { title: "Scrivi", prompt: "Scrivi una email cordiale per rinviare una riunione a settimana prossima." },
  {
    title: "Spiega",
    prompt: "Spiegami con un esempio e una tabella la differenza tra RAM e memoria di massa.",
  },
];

/** The confirmation of an undo through a snapshot. */
function undoSnapshot(restored: number, deleted: number, laterTurns: number): string {
  const restoredText = restored === 1 ? "1 file ripristinato" : `${restored} file ripristinati`;
  const deletedText = deleted === 1 ? "1 file creato dopo eliminato" : `${deleted} file creati dopo eliminati`;
  const paragraphs = [
    `La cartella tornerà com'era prima dei comandi di questo messaggio: ${restoredText} e ${deletedText}.`,
  ];
  if (laterTurns > 0) {
    paragraphs.push(
      laterTurns === 1
        ? "Verranno annullate anche le modifiche del messaggio successivo."
        : `Verranno annullate anche le modifiche dei ${laterTurns} messaggi successivi.`,
    );
  }
  paragraphs.push("Continuare?");
  return paragraphs.join("\n\n");
}

export const chat = {
  linkMismatchTitle: "Aprire questo collegamento?",
  linkMismatch: (shown: string, address: string) =>
    `Il testo del collegamento mostra «${shown}», ma l'indirizzo vero è:\n${address}`,
  linkOpen: "Apri",
  pageReloaded: (reason: string, draftBack: boolean) =>
    `La pagina di Pelmora si è chiusa (${reason}) ed è stata caricata di nuovo: le risposte che erano in corso si sono interrotte.` +
    (draftBack ? " Il messaggio che stavi scrivendo è di nuovo nel campo." : ""),
  renameTitle: "Clic per modificare il titolo",
  retryModels: "Riprova",
  retrying: "Controllo…",
  ignoreProvider: "Ignora",
  ignoreProviderHint:
    "Nasconde l'avviso fino alla chiusura di Pelmora. Per non usare più il provider, spegnilo in Provider.",
  untitled: "Nuova chat",
  placeholder: "Scrivi un messaggio… (Maiusc+Invio per andare a capo)",
  send: "Invia",
  stop: "Ferma",
  assistant: "Assistente",
  noAssistant: "Nessun assistente",
  assistantLabel: "Assistente",
  knowledgeLabel: "Knowledge",
  projectLabel: "Progetto",
  model: "Modello",
  noModels: "Nessun modello",
  folder: "Cartella di lavoro",
  noFolder: "Nessuna cartella di lavoro",
  chooseFolder: "Scegli la cartella di lavoro",
  removeFolder: "Rimuovi cartella",
  knowledge: "Knowledge usata in questa chat",
  knowledgeEmpty: "Nessuna knowledge. Creala dalla pagina Knowledge.",
  noKnowledge: "Nessuna knowledge",
  knowledgeFromAssistant: "predefinita",
  sources: "Fonti",
  tool: "Strumento",
  toolResult: "Risultato",
  toolArgs: "Argomenti",
  thinking: "Sto pensando…",
  waiting: "In attesa del modello…",
  phase,
  reasoning: "Ragionamento",
  toolRunning: "In esecuzione: il risultato comparirà qui.",
  toolInterrupted: "Interrotto prima del risultato.",
  /** A chat at rest whose last turn never ended (the program was closed or killed meanwhile). */
  turnInterrupted: "Risposta interrotta: il programma si è chiuso prima della fine del turno.",
  copy: "Copia",
  copied: "Copiato",
  // Detail of an answer's token count; "~" and " (stima)" mark estimated
  // figures, the cached part appears only when there is one.
  tokens: (total: Figure, input: Figure, output: Figure, estimated: boolean, cached?: Figure | null) => {
    const cache = hasFigure(cached) ? ` (${cached} dalla cache)` : "";
    const mark = estimated ? "~" : "";
    const note = estimated ? " (stima)" : "";
    return `${mark}${total} token · ${input} in ingresso${cache} · ${output} in uscita${note}`;
  },
  tokensHint: "Token consumati per questa risposta, compresi i passaggi con strumenti",
  durationHint: "Tempo totale della risposta, dall'invio del messaggio",
  notConfigured: "Configura almeno un provider (URL base e chiave API) per iniziare.",
  allProvidersOff: "Tutti i provider sono disattivati: attivane uno per scegliere un modello.",
  goToSettings: "Apri Provider",
  noModelSelected: "Scegli un modello prima di inviare.",
  attachFile: "Allega file: immagini, documenti, codice… (puoi anche incollarli o trascinarli qui)",
  removeFile: "Rimuovi file",
  tooManyFiles: (n: number) => `Puoi allegare al massimo ${n} file per messaggio.`,
  fileError: (name: string, error: string) => `File «${name}» non allegato: ${error}`,
  fileBinary: "solo nome e dimensione: il contenuto non è testo",
  removeImage: "Rimuovi immagine",
  dropImages: "Rilascia qui i file da allegare",
  tooManyImages: (n: number) => `Puoi allegare al massimo ${n} immagini per messaggio.`,
  imageError: (name: string, error: string) => `Immagine «${name}» non allegata: ${error}`,
  imageMissing: (name: string) => `Immagine non trovata: ${name}`,
  nudge: "Codice cambiato e non verificato: Pelmora ha chiesto al modello di lanciare i controlli del progetto.",
  goLive: "Go Live",
  goLiveHint: "Avvia un server locale con i file della cartella di lavoro e apri la pagina nel browser",
  livePort: (port: Figure) => `Porta ${port}`,
  liveOpen: (address: string) => `Server attivo su ${address}: clic per aprire la pagina nel browser`,
  liveStop: "Ferma il server",
  approvalAsk: "auto approvazione OFF",
  approvalAskHint: "Auto approvazione OFF: ogni modifica, comando o strumento MCP chiede conferma. Clic per attivarla.",
  approvalAuto: "auto approvazione ON",
  approvalAutoHint:
    "Auto approvazione ON: modifiche, comandi e strumenti MCP partono senza chiedere, tranne i comandi distruttivi. Clic per disattivarla.",
  elapsed: "Tempo trascorso da quando l'AI ha iniziato a lavorare",
  routedHint: (routed: string, model?: string | null) =>
    `Risposta generata da ${routed}${model ? ` (richiesto: ${model})` : ""}, secondo il provider (intestazione x-routed-via)`,
  memoryOn: "Memoria ON",
  memoryOff: "Memoria OFF",
  memoryOnHint: "Memoria ON: questa chat usa e aggiorna la memoria. Clic per spegnerla in questa chat.",
  memoryOffHint: "Memoria OFF: questa chat non legge né modifica la memoria. Clic per accenderla.",
  multiOff: "Multi Agent OFF",
  multiOn: "Multi Agent ON",
  multiOffHint: "Multi Agent OFF: risponde un solo agente. Clic per attivare Multi Agent.",
  multiOnHint:
    "Multi Agent ON: un coordinatore valuta se la richiesta si può dividere in parti indipendenti e te le propone; se accetti, più agenti lavorano in parallelo su file diversi e un revisore unisce, verifica e risponde. Clic per disattivarlo.",
  askAnswer: "Risposta:",
  askOther: "Altro: scrivi la tua risposta…",
  askWaiting: "In attesa della risposta…",
  placeholderAnswer: "Scegli una risposta sopra oppure scrivine una qui…",
  providerOff: (model: string, provider: string) =>
    `Il provider «${provider}» è disattivato: attivalo in Provider o scegli un modello diverso da «${model}».`,
  providerMissing: (model: string) =>
    `Il provider del modello «${model}» non è più configurato: scegli un altro modello.`,
  emptyTitle: "Come posso aiutarti?",
  emptyHint: "Scegli un assistente, una knowledge o una cartella di lavoro dalla barra in alto, poi scrivi.",
  hint: "Le risposte possono contenere errori: verifica le informazioni importanti.",
  suggestions,
  agentsLoaded: (n: number) => (n === 1 ? "AGENTS.md caricato" : `${n} file AGENTS.md caricati`),
  lockedAssistant: "L'assistente si sceglie prima del primo messaggio.",
  placeholderPlan: "Modalità Plan: descrivi cosa vuoi ottenere, l'AI analizza e propone un piano…",
  modePlan: "Plan",
  modeBuild: "Build",
  modeHint:
    "Plan: l'AI legge e propone senza modificare nulla. Build: può modificare file ed eseguire comandi. Tab per cambiare.",
  stopCommand: "Ferma comando",
  changes: (n: number) => countText(n, "file modificato", "file modificati"),
  changesTitle: "File modificati",
  changesEmpty: "Nessuna modifica in questa chat.",
  changesNote:
    "Si possono annullare le modifiche fatte dall'AI e, grazie a una copia della cartella presa prima del primo comando, anche gli effetti dei comandi da terminale (esclusi node_modules, .git, dist, build e i file oltre 5 MB).",
  commandsUndoable: (command: string) => `Comandi annullabili (dal primo: ${command})`,
  commandsNotUndoable: "Cartella troppo grande per la copia: i comandi di questo messaggio non si possono annullare.",
  newFileBadge: "nuovo",
  modifiedBadge: "modificato",
  undo: "Annulla",
  undoConfirm: (n: number) =>
    n === 1
      ? "Annullare la modifica di questo messaggio e ripristinare i file com'erano prima?"
      : `Annullare le ${n} modifiche di questo messaggio e ripristinare i file com'erano prima?`,
  undoConflict: (paths: readonly string[]) =>
    [
      "Questi file sono stati cambiati dopo la modifica dell'AI e le nuove modifiche andrebbero perse:",
      ...paths,
      "",
      "Annullare comunque?",
    ].join("\n"),
  undoDone: (n: number) => (n === 1 ? "Modifica annullata." : `${n} modifiche annullate.`),
  undoSnapshot,
  undoSnapshotChanged: (restored: number, deleted: number, laterTurns: number) =>
    `I file della cartella sono cambiati dopo la conferma.\n\n${undoSnapshot(restored, deleted, laterTurns)}`,
  undoSnapshotDone: "Cartella ripristinata com'era prima dei comandi.",
  compact: "Compatta la conversazione",
  compacting: "Compattazione…",
  compacted: "Conversazione compattata: i messaggi più vecchi sono stati sostituiti da un riassunto.",
  compactTooShort: "La conversazione è ancora troppo corta per essere compattata.",
  autoCompacting: "Il contesto è quasi pieno: compatto la conversazione prima di inviare…",
  /** Skills the system prompt had no room to list: `names` are the first few of `count`. */
  skillsLeftOut: (names: readonly string[], count: number) =>
    `${count === 1 ? "Una skill non è elencata" : `${count} skill non sono elencate`} al modello per mancanza di spazio (${names.map((n) => `«${n}»`).join(", ")}${count > names.length ? ` e altre ${count - names.length}` : ""}): ${count === 1 ? "resta caricabile se la chiedi" : "restano caricabili se le chiedi"} per nome.`,
  compactedDivider: "Conversazione compattata",
  showSummary: "mostra riassunto",
  hideSummary: "nascondi riassunto",
  contextUsage: (used: Figure, total: Figure, percent: Figure) =>
    `Contesto usato: ${used} di ${total} token (${percent}%). Clic per compattare la conversazione.`,
  suggestFiles: "File della cartella",
  suggestCommands: "Comandi",
  customCommand: "Comando personalizzato",
  unknownCommand: (name: string) => `Comando sconosciuto: /${name}. Scrivi /help per l'elenco.`,
  modelNotFound: (query: string) => `Nessun modello corrisponde a «${query}».`,
  badSwitch: (name: string) => `Uso: /${name} [on|off]. Senza argomento inverte lo stato.`,
  modelChanged: (label: string) => `Modello impostato: ${label}`,
};

export const commands = {
  new: "Nuova chat",
  plan: "Passa alla modalità Plan (sola lettura)",
  build: "Passa alla modalità Build (modifiche e comandi)",
  compact: "Riassume i messaggi più vecchi per liberare contesto",
  model: "Cambia modello, es. /model gpt-4o",
  autoapprove: "Auto approvazione di questa chat: /autoapprove on|off",
  memory: "Memoria di questa chat: /memory on|off",
  multiagent: "Multi Agent di questa chat: /multiagent on|off",
  help: "Elenco dei comandi",
};

export const context = {
  trimmed: (n: number) =>
    `Contesto quasi pieno: ${n === 1 ? "un risultato vecchio accorciato" : `${n} risultati vecchi accorciati`} per il modello. La chat resta completa.`,
  // Appended to a provider's error message, hence the leading blank.
  overflow:
    " La conversazione non entra nel contesto del modello: aumenta il contesto nel provider e imposta lo stesso valore in Impostazioni, oppure compatta la chat.",
};

export const loop = {
  next: (n: number) => `Continua il loop: giro ${n}.`,
  retrying: (seconds: number) => `Errore temporaneo: il loop riprova tra ${seconds} secondi.`,
  skillMissing: "La skill del loop non è più disponibile in questa chat.",
  running: (n: number, limit: number) => `Loop · giro ${n} di ${limit}`,
  stopped: (n: number) => `Loop fermo al giro ${n}`,
  reason: {
    user: "Fermato da te.",
    limit: "Limite di giri raggiunto.",
    error: "Si è fermato per un errore.",
  },
  resume: "Riprendi",
};

const SCHEMA_EXAMPLE = JSON.stringify(
  {
    type: "object",
    properties: { titolo: { type: "string" } },
    required: ["titolo"],
    additionalProperties: false,
  },
  null,
  2,
);

export const schema = {
  button: "JSON Schema",
  hint: "Structured Outputs: la risposta di questa chat segue lo JSON Schema",
  title: "JSON Schema di questa chat",
  intro:
    "La risposta finale del modello sarà un JSON conforme allo schema, rispettato alla lettera (Structured Outputs strict, «response_format»).",
  name: "Nome",
  text: "Schema",
  placeholder: SCHEMA_EXAMPLE,
  remove: "Rimuovi schema",
  valid: "Schema valido",
  badJson: (reason: string) => `JSON non valido: ${reason}`,
  notObject: "Lo schema deve essere un oggetto JSON ({ … }).",
  badName: "Il nome può contenere solo lettere, numeri, «_» e «-» (massimo 64).",
  invalidSend: (error: string) => `Lo JSON Schema della chat non è valido: ${error}`,
  // Appended to a provider's error message, hence the leading blank.
  rejected: " Il modello potrebbe non supportare gli Structured Outputs (response_format).",
};

export const editor = {
  fold: (line: number) => `Chiudi il nodo alla riga ${line}`,
  unfold: (line: number) => `Apri il nodo alla riga ${line}`,
};
