// Texts of the frame of the interface: rail, chat list, workspaces,
// generic dialogs, shared labels and desktop notifications.
import { countText, type Figure } from "./plural";

export const app = {
  name: "Pelmora",
  site: "Apri il sito di Pelmora",
  browserMode: "Anteprima nel browser: cartelle e server MCP sono simulati o non disponibili.",
  // A part of the page's code loaded when first needed could not be read.
  codeLoadFailed: (reason: string) => `Una parte del programma non si è caricata (${reason}). Riavvia Pelmora.`,
};

export const nav = {
  newChat: "Nuova chat",
  chats: "Chat",
  assistants: "Assistenti",
  knowledge: "Knowledge",
  skills: "Skill",
  tasks: "Attività",
  providers: "Provider",
  settings: "Impostazioni",
  memory: "Memoria",
  mcp: "Server MCP",
  hideChats: "Nascondi l'elenco delle chat (Ctrl+B)",
  resizeChats: "Trascina per ridimensionare l'elenco; doppio clic per la larghezza iniziale",
  noChats: "Nessuna chat. Inizia scrivendo un messaggio.",
  deleteChat: "Tieni premuto per eliminare la chat",
  renameHint: "Doppio clic per rinominare",
};

export const spaces = {
  add: "Workspace",
  addHint: "Crea un workspace per raggruppare le chat",
  newName: "Nuovo workspace",
  chats: (n: number) => countText(n, "chat", "chat"),
  newChat: "Nuova chat nel workspace",
  settings: "Impostazioni del workspace",
  remove: "Elimina workspace",
  renameHint: "Doppio clic per rinominare",
  dropHere: "Trascina qui una chat",
  dropOut: "Rilascia qui per togliere la chat dal workspace",
  collapse: "Comprimi il workspace",
  expand: "Espandi il workspace",
  title: (name: string) => `Workspace «${name}»`,
  intro:
    "Contesto comune a tutte le chat del workspace. Le scelte della singola chat prevalgono; l'assistente prevale sul workspace per modello, cartella, knowledge, MCP e skill.",
  name: "Nome",
  systemPrompt: "Istruzioni del workspace",
  systemPromptPlaceholder:
    "Es. Lavoriamo al sito web della Ferramenta Bellini: usa un tono formale e scrivi sempre in italiano.",
  systemPromptHint: "Si aggiungono dopo le istruzioni globali e prima di quelle dell'assistente.",
  files: "File di contesto",
  filesHint: "File di testo inviati a ogni messaggio delle chat del workspace.",
  filesSize: (used: Figure, limit: Figure) => `${used} di ${limit}`,
  filesTooBig: (limit: Figure) => `I file del workspace superano ${limit}: togline qualcuno.`,
  fileSkipped: (name: string) => `«${name}» non è un file di testo e non è stato aggiunto.`,
  assistant: "Assistente",
  assistantHint: "Usato dalle chat del workspace che non ne scelgono uno.",
  model: "Modello",
  knowledge: "Knowledge",
  folder: "Cartella di lavoro",
  mcp: "Server MCP",
  skills: "Skill",
  allHint: "Nessuna scelta = tutti (se l'assistente non ne indica).",
  params: "Parametri del modello",
  paramsHint: "Prevalgono su quelli globali; ogni chat può cambiarli ancora.",
  resetParams: "Toglie i valori del workspace: tornano quelli globali",
  // The workspace pill of the chat header shows the workspace's name.
  pill: (name: string) => name,
};

export const dialog = {
  title: "Conferma",
  confirm: "Sì",
};

export const common = {
  save: "Salva",
  saved: "Salvato",
  cancel: "Annulla",
  delete: "Elimina",
  close: "Chiudi",
  remove: "Rimuovi",
  hold: (label: string) => `${label} (tieni premuto)`,
  choose: "Scegli…",
  none: "Nessuno",
  loading: "Caricamento…",
  defaultOption: "Predefinito",
  reload: "Ricarica",
  search: "Cerca…",
  noResults: "Nessun risultato",
  advanced: "Avanzate",
  // The count of advanced choices set; nothing at all when none is set.
  advancedSet: (n: number) => (n === 0 ? "" : n === 1 ? "1 impostata" : `${n} impostate`),
};

export const notify = {
  approvalTitle: "Pelmora aspetta la tua approvazione",
  questionTitle: "Pelmora ha una domanda per te",
  doneTitle: (title: string) => `Fatto: ${title}`,
  errorTitle: (title: string) => `Interrotto da un errore: ${title}`,
  taskDoneTitle: (name: string) => `Attività completata: ${name}`,
  taskErrorTitle: (name: string) => `Attività non riuscita: ${name}`,
  write: (path: string) => `Modifica al file ${path}`,
  mcp: (server: string, tool: string) => `Strumento ${tool} del server ${server}`,
  noText: "La risposta è pronta.",
};
