// Texts of the settings page, the update card and section, and the model
// parameters (panels and validation messages).
import { countText, type Figure } from "./plural";

export const update = {
  title: "Nuova versione di Pelmora",
  subtitle: "Firma e integrità vengono verificate prima di installare.",
  notes: "Novità",
  install: "Aggiorna",
  installing: (percent: Figure) => `Download… ${percent}%`,
  verifying: "Verifica e avvio dell'installazione…",
  downloading: "Download dell'aggiornamento",
  later: "Più tardi",
  waitRunning: "Aspetta che finisca il lavoro in corso",
  section: "Aggiornamenti",
  version: (version: string) => `Versione installata: ${version}`,
  auto: "Controlla gli aggiornamenti all'avvio",
  autoHint:
    "All'apertura Pelmora legge l'ultima versione dal sito e propone di aggiornare. Si installa solo un file firmato.",
  checkNow: "Controlla ora",
  checking: "Controllo…",
  upToDate: "Hai l'ultima versione.",
  found: (version: string) => `Trovata la versione ${version}: usa l'avviso in alto per aggiornare.`,
  notConfigured: "Aggiornamenti non ancora configurati in questa versione.",
  desktopOnly: "Disponibile solo nell'app desktop.",
};

// One entry per feature switch: its label and the hint under it.
const featureList = {
  assistants: {
    label: "Assistenti",
    hint: "Menu e pagina degli assistenti. Spenti, le chat ignorano l'assistente scelto.",
  },
  knowledge: {
    label: "Knowledge",
    hint: "Menu e pagina della knowledge. Spenta, nessun documento arriva al modello.",
  },
  verify: {
    label: "Verifica a fine turno",
    hint: "Se il modello cambia codice e chiude senza lanciare i controlli del progetto, Pelmora glielo chiede una volta. Costa almeno un passaggio in più.",
  },
  planMode: {
    label: "Modalità Plan",
    hint: "Pulsante Plan/Build nel composer; le nuove chat partono in Build. Spenta, si lavora sempre in Build.",
  },
  multiAgent: {
    label: "Multi Agent",
    hint: "Pulsante Multi Agent nel composer. Spento, ogni messaggio usa un solo agente.",
  },
  skills: {
    label: "Skill",
    hint: "Pagina delle skill. Spente, il modello non riceve l'elenco delle skill.",
  },
  tasks: {
    label: "Attività pianificate",
    hint: "Pagina delle attività. Spente, nessuna attività parte; quelle saltate partono quando le riaccendi.",
  },
  mcp: {
    label: "Server MCP",
    hint: "Pagina dei server MCP. Spenti, i server si fermano e il modello non vede i loro strumenti.",
  },
  goLive: {
    label: "Live Server",
    hint: "Pulsante Go Live e strumento con cui il modello controlla le pagine della cartella.",
  },
  details: {
    label: "Dettagli sotto le risposte",
    hint: "Modello, modello usato davvero e token sotto ogni risposta.",
  },
  params: {
    label: "Parametri del modello",
    hint: "Temperatura, Top P, Top K e altri, globali e per chat. Spenti, decide il provider.",
  },
  schema: {
    label: "JSON Schema",
    hint: "Structured Outputs per la singola chat: la risposta segue lo schema.",
  },
  spaces: {
    label: "Workspace",
    hint: "Gruppi di chat con un contesto comune.",
  },
  telegram: {
    label: "Telegram",
    hint: "Usa Pelmora da remoto scrivendo al tuo bot Telegram.",
  },
  memory: {
    label: "Memoria",
    hint: "Pelmora ricorda preferenze e fatti sui progetti fra una chat e l'altra (MEMORY.md).",
  },
};

// Names of the accent colours and skins, by id.
const accents = {
  blue: "Blu",
  sky: "Azzurro",
  indigo: "Indaco",
  violet: "Viola",
  emerald: "Smeraldo",
  teal: "Verde acqua",
  orange: "Arancio",
  coral: "Corallo",
  graphite: "Grafite",
  fuchsia: "Fucsia",
  amber: "Ambra",
  lime: "Lime",
  ocean: "Oceano",
  forest: "Foresta",
  sand: "Sabbia",
  lavender: "Lavanda",
  sunset: "Tramonto",
  jade: "Giada",
};

export const settings = {
  title: "Impostazioni",
  mcp: "Server MCP",
  mcpIntro:
    "Configurazione JSON nello stesso formato di Claude Desktop (contenuto di «mcpServers»). Per un processo locale usa «command»; per un server HTTP già in esecuzione usa «url», con «headers» se serve un token.",
  // Starts the MCP editor's parse error: "JSON non valido: <parser message>".
  mcpInvalid: "JSON non valido",
  mcpEmpty: "Nessun server MCP configurato.",
  features: "Funzionalità",
  featuresIntro:
    "Spegni le parti che non usi: spariscono dall'interfaccia e il modello non le riceve. I dati salvati restano e tornano quando le riaccendi.",
  featureList,
  params: "Parametri del modello",
  paramsIntro:
    "Valori usati da tutte le chat; ogni chat può cambiarli dal pulsante «Parametri». Un campo vuoto non si invia: decide il provider.",
  start: "Avvia",
  stop: "Ferma",
  restart: "Riavvia",
  tools: (n: number) => countText(n, "strumento", "strumenti"),
  log: "Log",
  status: {
    stopped: "Fermo",
    starting: "Avvio…",
    ready: "Attivo",
    error: "Errore",
    disabled: "Disattivato",
  },
  openData: "Apri cartella",
  openConfig: "Apri config.json",
  configErrors: "Problemi nel file config.json",
  reloadFile: "Ricarica config.json",
  reloadHint: "Rilegge config.json dal disco, per esempio dopo averlo modificato a mano",
  reloaded: "Configurazione ricaricata da config.json.",
  globalPrompt: "Istruzioni per tutte le chat",
  globalPromptIntro: "System prompt valido per ogni chat, prima delle istruzioni dell'assistente e di AGENTS.md",
  globalPromptPlaceholder:
    "Es. Rispondi in italiano, in modo conciso. Quando scrivi codice usa TypeScript e commenta solo ciò che non è ovvio.",
  notifications: "Notifiche",
  notificationsHint: "Avvisa con una notifica quando Pelmora aspetta una tua risposta o quando ha finito un compito",
  sounds: "Suoni",
  soundsHint: "Suona quando Pelmora ha finito di lavorare o aspetta un tuo intervento",
  agent: "Agente",
  agentIntro: "Come l'AI lavora nella cartella di lavoro.",
  allowCommands: "Consenti comandi da terminale",
  allowCommandsHint:
    "L'AI può proporre comandi (test, build, git…) da eseguire nella cartella. Chiedono la tua conferma, salvo che nella chat sia accesa l'auto approvazione.",
  autoApproveDefault: "Auto approvazione nelle nuove chat",
  autoApproveDefaultHint:
    "Le nuove chat nascono con l'auto approvazione accesa. Ogni chat può cambiarla dal composer o con /autoapprove; le chat esistenti restano come sono.",
  autoApproveWarning:
    "Nelle nuove chat modifiche ai file, comandi e strumenti MCP partono senza chiedere conferma, tranne i comandi distruttivi. Vale anche per le chat iniziate da Telegram, quando nessuno è al PC.",
  memoryDefault: "Memoria nelle nuove chat",
  memoryDefaultHint:
    "Le nuove chat nascono con la memoria accesa. Ogni chat può cambiarla dal composer o con /memory; le chat esistenti restano come sono.",
  appearance: "Aspetto",
  appearanceIntro: "Il tema chiaro o scuro segue il sistema. Scegli il colore degli accenti, oppure una skin.",
  colorsTitle: "Colore degli accenti",
  skinsTitle: "Skin",
  skinsIntro: "Sfondo e accento insieme, in chiaro e in scuro.",
  accents,
  tabs: {
    label: "Sezioni delle impostazioni",
    general: "Generali",
    prompt: "Istruzioni",
    params: "Parametri",
  },
  memoryConfirm: "Chiedi prima di modificare la memoria",
  memoryConfirmHint:
    "Ogni ricordo da salvare, aggiornare o cancellare chiede la tua conferma, anche con «Approva sempre». Spenta, Pelmora modifica la memoria da solo e a fine risposta puoi annullare.",
  commandsWarning: "I comandi non sono confinati nella cartella: hanno gli stessi permessi del tuo utente.",
  contextWindow: "Finestra di contesto predefinita (token)",
  contextWindowHint:
    "Usata per l'indicatore del contesto quando il provider non la comunica. La conversazione si compatta da sola oltre l'85%.",
  maxSteps: "Passaggi massimi per turno",
  maxStepsHint:
    "Un passaggio è una risposta del modello con gli strumenti che ha chiesto. Più alto significa più autonomia e più token.",
  maxLoopTurns: "Giri massimi del loop",
  maxLoopTurnsHint:
    "Un giro è un turno intero di una skill ciclica. Raggiunto il limite il loop si ferma e puoi riprenderlo.",
};

// Labels of the model parameters, by key.
const labels = {
  temperature: "Temperatura",
  topP: "Top P",
  topK: "Top K",
  minP: "Min P",
  frequencyPenalty: "Frequency Penalty",
  presencePenalty: "Presence Penalty",
  repeatPenalty: "Repeat Penalty",
  repeatLastN: "Repeat Last N",
  maxTokens: "Token massimi della risposta",
  seed: "Seed",
};

export const params = {
  button: "Parametri",
  hint: "Parametri del modello per questa chat",
  title: "Parametri di questa chat",
  resetAll: "Reset",
  resetGlobalHint: "Toglie tutti i valori globali: decide il provider",
  resetChatHint: "Toglie i valori di questa chat: tornano quelli globali",
  reset: "Non impostare (decide il provider o il valore globale)",
  panelIntro:
    "Valori solo per questa chat: prevalgono su quelli globali delle Impostazioni. Un parametro non impostato (attenuato) usa il valore globale o quello del provider.",
  // Placeholder of a parameter field without a fallback value.
  providerDefault: "auto",
  nonStandard:
    "Top K, Min P, Repeat Penalty e Repeat Last N li capiscono i server come llama.cpp, LM Studio, vLLM e Ollama; altri provider possono ignorarli o rifiutarli.",
  labels,
  // Range hints next to a parameter's label.
  range: (min: Figure, max: Figure) => `${min} – ${max}`,
  rangeMin: (min: Figure) => `≥ ${min}`,
  any: "qualsiasi valore",
  // "«modelParams.topK» deve essere un numero intero maggiore o uguale a 0."
  invalid: (label: string, rule: string) => `«${label}» deve essere ${rule}.`,
  ruleNumber: (min: Figure, max: Figure) => `un numero tra ${min} e ${max}`,
  ruleInteger: (min: Figure) => `un numero intero maggiore o uguale a ${min}`,
  ruleAnyInteger: "un numero intero",
  // Appended to a provider's error message, hence the leading blank.
  rejected: " Il modello potrebbe non accettare alcuni parametri (Temperatura, Top P, Top K…): prova a toglierli.",
};
