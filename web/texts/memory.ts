// Texts of memory: the engine's messages and reports, the memory box under
// an answer, the approval question and the memory page.
import { countText } from "./plural";

const GLOBAL_WORD = "globale";

// "globale" names the global memory; any other scope word the project's.
function memoryWhere(scope: string): string {
  return scope === GLOBAL_WORD ? "globale" : "del progetto";
}

export const memory = {
  fileTitle: "# Memoria di Pelmora",
  scopeGlobal: GLOBAL_WORD,
  scopeProject: "progetto",
  added: (scope: string, text: string) => `Ricordato (${scope}): ${text}`,
  updated: (scope: string, previous: string, text: string) => `Aggiornato (${scope}): ${previous} → ${text}`,
  removed: (scope: string, text: string) => `Dimenticato (${scope}): ${text}`,
  errEmpty: "Il ricordo è vuoto.",
  errLong: (limit: number) => `Il ricordo è troppo lungo (massimo ${limit} caratteri): riassumilo.`,
  errNotFound: (query: string) => `Ricordo non trovato: «${query}». Usa il testo esatto della sezione Memoria.`,
  errAmbiguous: (query: string) => `Più ricordi corrispondono a «${query}»: indica il testo completo.`,
  errDuplicate: "Questo ricordo c'è già.",
  notRead: (scope: string, reason: string) => `Memoria ${scope} non usata in questa risposta. ${reason}`,
  tooBig: (kilobytes: number, most: number) =>
    `Il file è troppo grande (${kilobytes} KB, massimo ${most} KB): togli a mano i ricordi che non servono più.`,
  errFull: (most: number) =>
    `La memoria è piena (massimo ${most} KB per MEMORY.md): dimentica prima i ricordi che non servono più.`,
  errRead: (reason: string) => `MEMORY.md non si può leggere, e finché è così Pelmora non lo modifica: ${reason}`,
  undoConflict:
    "La memoria è cambiata dopo questa risposta (a mano o in un'altra chat). Annullando si perdono anche quei cambiamenti. Continuare?",
  boxTitle: "Memoria aggiornata",
  undoneTitle: "Modifiche alla memoria annullate",
  changes: (n: number) => countText(n, "modifica", "modifiche"),
  actionAdd: "Ricordato",
  actionUpdate: "Aggiornato",
  actionRemove: "Dimenticato",
  scopeGlobalLabel: "Globale",
  scopeProjectLabel: "Progetto",
  undo: "Annulla",
  undone: "Annullato",
  open: "Apri memoria",
  confirmTitle: "Modificare la memoria?",
  confirmAdd: (scope: string) => `Salvare questo ricordo nella memoria ${memoryWhere(scope)}?`,
  confirmUpdate: (scope: string) => `Aggiornare questo ricordo nella memoria ${memoryWhere(scope)}?`,
  confirmRemove: (scope: string) => `Cancellare questo ricordo dalla memoria ${memoryWhere(scope)}?`,
  notify: (text: string) => `Memoria: ${text}`,
  title: "Memoria",
  intro:
    "Ciò che Pelmora ricorda fra una chat e l'altra. La memoria globale è in MEMORY.md nella cartella dati; quella di ogni progetto è nel file MEMORY.md della sua cartella. Puoi modificarli anche a mano.",
  tabGlobal: "Globale",
  tabProjects: "Progetti",
  empty: "Nessun ricordo.",
  add: "Aggiungi ricordo",
  addPlaceholder: "Es. Preferisco risposte brevi, in italiano.",
  clear: "Svuota",
  edit: "Doppio clic per modificare",
  folders: "Cartelle",
  noFolders: "Nessuna cartella di lavoro usata finora. Scegline una per vederne la memoria.",
  pickFolder: "Scegli cartella",
  openFile: "Apri MEMORY.md",
  reveal: "Apri nella cartella",
  off: "Memoria spenta nella sezione Funzionalità: i ricordi restano nei file ma non arrivano al modello.",
  count: (n: number) => countText(n, "ricordo", "ricordi"),
  readError: (reason: string) => `Impossibile leggere la memoria: ${reason}`,
};
