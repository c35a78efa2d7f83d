// Texts of the management pages: assistants, knowledge, skills, scheduled
// tasks, model providers and MCP servers.
import { countText, type Figure } from "./plural";

export type RepeatUnit = "minutes" | "hours" | "days" | "weeks";

const UNIT_WORDS: Record<RepeatUnit, readonly [string, string]> = {
  minutes: ["minuto", "minuti"],
  hours: ["ora", "ore"],
  days: ["giorno", "giorni"],
  weeks: ["settimana", "settimane"],
};

// "Ogni giorno alle 08:00", "Ogni 2 ore". Any other unit counts as days,
// as the schedule itself does.
function everyText(every: number, unit: string, time: string): string {
  const known = unit in UNIT_WORDS ? (unit as RepeatUnit) : "days";
  const [one, many] = UNIT_WORDS[known];
  const head = every === 1 ? `Ogni ${one}` : `Ogni ${every} ${many}`;
  return known === "days" || known === "weeks" ? `${head} alle ${time}` : head;
}

export const assistants = {
  title: "Assistenti",
  intro: "Un assistente unisce un system prompt, un modello e gli strumenti da usare.",
  new: "Nuovo assistente",
  empty: "Nessun assistente. Creane uno per riutilizzare istruzioni e strumenti.",
  name: "Nome",
  namePlaceholder: "Es. Revisore di testi",
  description: "Descrizione",
  descriptionPlaceholder: "Es. Corregge errori e migliora lo stile dei testi",
  systemPrompt: "System prompt",
  systemPromptPlaceholder: "Descrivi il ruolo, il tono e le regole dell'assistente.",
  model: "Modello",
  folder: "Cartella di lavoro",
  skills: "Skill",
  mcp: "Server MCP",
  knowledge: "Knowledge predefinita",
  knowledgeHint: "Usata nelle nuove chat con questo assistente; in ogni chat si può cambiare.",
  noneAvailable: "Nessuno disponibile.",
  startChat: "Nuova chat con questo assistente",
  duplicate: "Duplica",
  // Appended to the name of a duplicated assistant.
  copySuffix: " (copia)",
  nameRequired: "Il nome è obbligatorio.",
};

export const knowledge = {
  title: "Knowledge",
  intro:
    "Ogni knowledge è una cartella di documenti da usare come fonti. In una chat se ne usa una alla volta e le risposte citano i passaggi usati.",
  new: "Nuova knowledge",
  defaultName: (n: number) => (n === 1 ? "Nuova knowledge" : `Nuova knowledge ${n}`),
  name: "Nome",
  drop: "Trascina qui i file oppure",
  clickHere: "clicca qui",
  supported:
    "Formati: testo, Markdown, PDF, DOCX, HTML, CSV, JSON e codice sorgente. Un file con lo stesso nome viene sostituito.",
  empty: "Nessuna knowledge. Creane una per iniziare.",
  noFiles: "Questa knowledge non contiene ancora file.",
  fileCount: (n: number) => countText(n, "file", "file"),
  chunks: (n: number) => countText(n, "parte", "parti"),
  processing: (name: string) => `Elaborazione di «${name}»…`,
  deleteBase: "Elimina knowledge",
  openFolder: "Apri cartella",
  failed: (name: string, message: string) => `«${name}»: ${message}`,
};

export const skills = {
  title: "Skill",
  intro:
    "Una skill è una cartella con un file SKILL.md: il modello ne vede nome e descrizione e ne carica le istruzioni quando servono.",
  install: "Installa da cartella",
  pick: "Scegli la cartella della skill",
  empty: "Nessuna skill installata.",
  installed: (name: string) => `Skill «${name}» installata.`,
  showBody: "Mostra istruzioni",
  hideBody: "Nascondi istruzioni",
  enable: "Attiva la skill",
  disable: "Disattiva la skill: il modello non la vede e non può caricarla",
  toggle: (name: string) => `Skill «${name}» attiva`,
  nameTooLong: (folder: string, limit: number) =>
    `Il nome della skill «${folder}» è troppo lungo (massimo ${limit} caratteri): accorcialo in SKILL.md.`,
  descriptionTooLong: (folder: string, limit: number) =>
    `La descrizione della skill «${folder}» è troppo lunga (massimo ${limit} caratteri): accorciala in SKILL.md.`,
  unreadable: (path: string, reason: string) => `Impossibile leggere «${path}»: ${reason}`,
  refusedTitle: "Skill non usate",
  refusedIntro: "Queste cartelle sono in skills/ ma il modello non le vede: correggi ciò che è indicato.",
};

export const tasks = {
  title: "Attività",
  intro:
    "Prompt eseguiti in automatico a orari stabiliti. Ogni esecuzione viene aggiunta alla conversazione dell'attività.",
  new: "Nuova attività",
  empty: "Nessuna attività pianificata.",
  name: "Nome",
  namePlaceholder: "Es. Rassegna stampa del mattino",
  prompt: "Prompt",
  promptPlaceholder: "Cosa deve fare l'AI a ogni esecuzione?",
  startAt: "Prima esecuzione",
  hasEnd: "Data di fine",
  endAt: "Termina il",
  endBeforeStart: "La data di fine deve essere successiva alla prima esecuzione.",
  // Appended to the schedule text.
  until: (date: string) => `, fino al ${date}`,
  ended: "Terminata",
  repeat: "Ripeti",
  repeatNone: "Non ripetere",
  everyLabel: "ogni",
  units: {
    minutes: "Minuti",
    hours: "Ore",
    days: "Giorni",
    weeks: "Settimane",
  },
  once: (date: string) => `Una volta, ${date}`,
  every: everyText,
  enabled: "Attiva",
  folderHint: "L'attività può leggere i file della cartella, senza modificarli.",
  note: "Le attività vengono eseguite solo quando Pelmora è aperto (quelle saltate si recuperano una volta all'avvio). Non possono modificare file né eseguire comandi; gli strumenti dei server MCP scelti qui vengono approvati automaticamente.",
  runNow: "Esegui ora",
  openChat: "Apri conversazione",
  nameRequired: "Il nome è obbligatorio.",
  promptRequired: "Il prompt è obbligatorio.",
  running: "In esecuzione…",
  disabled: "Disattivata",
  failed: "Ultima esecuzione non riuscita",
  done: "Completata",
  next: (date: string) => `Prossima: ${date}`,
  lastRun: (date: string) => `Ultima esecuzione: ${date}`,
  runLabel: (name: string, date: string) => `Attività «${name}» · ${date}`,
};

export const providers = {
  title: "Provider",
  intro:
    "Qualsiasi servizio compatibile con l'API OpenAI (OpenAI, OpenRouter, Groq, Mistral, Ollama, LM Studio, …). Puoi aggiungerne più di uno: in chat trovi i modelli di tutti.",
  add: "Aggiungi provider",
  remove: "Rimuovi",
  name: "Nome",
  namePlaceholder: "Es. OpenRouter",
  baseUrl: "URL base",
  baseUrlPlaceholder: "https://api.openai.com/v1",
  apiKey: "Chiave API",
  apiKeyPlaceholder: "sk-…",
  show: "Mostra",
  hide: "Nascondi",
  test: "Verifica connessione",
  testOk: (n: number) =>
    n === 1 ? "Connessione riuscita: 1 modello disponibile." : `Connessione riuscita: ${n} modelli disponibili.`,
  keyWarning: "Le chiavi API sono salvate in chiaro in config.json. Non condividere quel file.",
  notConfigured: "Da configurare",
  models: (n: number) => countText(n, "modello", "modelli"),
  unsaved: "Modifiche non salvate",
  off: "Disattivato",
  enable: "Attiva il provider",
  disable: "Disattiva il provider: i suoi modelli spariscono dai menu e non si usano",
  toggle: (name: string) => `Provider «${name}» attivo`,
  defaultModel: "Modello predefinito",
  defaultModelHint: "Usato dalle nuove chat quando l'assistente non ne indica uno.",
};

export const mcpPage = {
  valid: "Configurazione valida",
  servers: "Server",
  config: "Configurazione",
  desktopOnly: "Anteprima nel browser: i server MCP partono solo nell'app desktop.",
  unreachable: "Server MCP non raggiungibile: controlla che sia in esecuzione e che l'indirizzo sia giusto.",
  sessionExpired: "La sessione con il server MCP è scaduta.",
  restart: "Riavvia il server",
  enable: "Attiva il server",
  disable: "Disattiva il server: non parte e i suoi strumenti non arrivano al modello",
  toggle: (name: string) => `Server MCP «${name}» attivo`,
  noResponse: "Il server MCP ha chiuso la risposta senza completarla.",
  httpError: (status: Figure) => `Il server MCP ha risposto con l'errore ${status}.`,
};
