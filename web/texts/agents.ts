// Texts of the approval dialog and of multi-agent runs (the card, its
// statuses and the activity labels of tool calls).
import { countText } from "./plural";

export const confirm = {
  writeTitle: "Approvare questa modifica?",
  newFile: "Nuovo file",
  mcpTitle: "Approvare la chiamata allo strumento?",
  server: "Server",
  tool: "Strumento",
  approve: "Approva",
  reject: "Rifiuta",
  run: "Esegui",
  alwaysAllow: "Consenti sempre questo strumento fino alla chiusura dell'app",
  commandTitle: "Eseguire questo comando?",
  commandCwd: (cwd: string) => `Cartella: ${cwd}`,
  hiddenCharacters:
    "Attenzione: qui ci sono caratteri invisibili o che cambiano la direzione del testo, mostrati come ⟨U+…⟩.",
  longGaps:
    "Attenzione: qui ci sono lunghe file di spazi, di righe vuote o di caratteri invisibili, ognuna mostrata come un solo segno che le conta (⟨… spazi⟩, ⟨… a capo⟩).",
  commandWarning:
    "I comandi hanno gli stessi permessi del tuo utente e non sono limitati alla cartella. Approva solo comandi che capisci.",
  destructive:
    "Comando distruttivo: può cancellare o riscrivere dati senza rimedio. La conferma serve anche con l'auto approvazione.",
  alwaysAllowCommand: (word: string) =>
    `Consenti sempre i comandi che iniziano con «${word}» fino alla chiusura dell'app`,
  approveAlways: "Approva sempre",
  approveAlwaysHint:
    "Approva questa richiesta e tutte le prossime di questa chat (modifiche, comandi, strumenti MCP), senza chiedere. I comandi distruttivi si chiedono comunque.",
  agent: (agent: string) => `Agente «${agent}»`,
  stopAllHint: "Ferma tutti gli agenti di questa operazione: le richieste in attesa vengono rifiutate.",
};

// Labels of a tool call as the multi-agent card and the chat show it.
const activity = {
  read: (path: string) => `Legge ${path}`,
  list: (path: string) => `Elenca ${path || "la cartella"}`,
  search: (query: string) => `Cerca «${query}»`,
  write: (path: string) => `Modifica ${path}`,
  command: (command: string) => `$ ${command}`,
  inspect: (path: string) => `Controlla la pagina ${path || "principale"}`,
  skill: (name: string) => `Carica la skill ${name}`,
  skillFile: (name: string, path: string) => `Legge ${path} dalla skill ${name}`,
  knowledge: (query: string) => `Cerca nella knowledge «${query}»`,
  remember: (text: string) => `Ricorda: ${text}`,
  forget: (text: string) => `Dimentica: ${text}`,
  mcp: (server: string, tool: string) => `${server} · ${tool}`,
};

export const multi = {
  title: "Più agenti",
  status: {
    analyzing: "Il coordinatore analizza la richiesta…",
    proposal: "Proposta di lavoro in parallelo",
    running: (done: number, total: number) => `Agenti al lavoro · ${done}/${total} completati`,
    reviewing: "Il revisore unisce e verifica il lavoro…",
    done: "Completato",
    partial: "Completato in parte",
    cancelled: "Annullato",
    error: "Errore",
    interrupted: "Interrotto",
  },
  agentStatus: {
    waiting: "In attesa",
    running: "In esecuzione",
    done: "Completato",
    error: "Errore",
    cancelled: "Annullato",
  },
  single: {
    declined: "Proposta di lavoro in parallelo rifiutata: risponde un solo agente.",
    notParallel: "Il coordinatore non ha trovato parti da svolgere in parallelo: risponde un solo agente.",
  },
  // Label of the button that unfolds the request: "Richiesta: <prompt>".
  prompt: "Richiesta",
  proposalHint: (n: number) =>
    `Il coordinatore propone ${n} agenti in parallelo, ognuno con i suoi file: nessuno tocca i file di un altro. Alla fine un revisore unisce il lavoro ed esegue i test.`,
  contracts: "Regole comuni",
  readOnly: "sola lettura",
  accept: "Accetta",
  decline: "Esegui con un solo agente",
  cancelAll: "Annulla tutto",
  reviewer: "Revisore",
  reviewerHint: "Unisce il lavoro degli agenti, esegue i test e scrive la risposta finale",
  showMore: "Mostra tutto",
  showLess: "Mostra meno",
  tokens: "Token di coordinatore e agenti (il revisore ha i suoi, nella sua risposta)",
  activity,
  working: "Sta lavorando…",
  traceDone: (n: number) => countText(n, "passaggio", "passaggi"),
  proposalTitle: "Pelmora propone di lavorare con più agenti",
  proposalBody: "Controlla i sotto-task e scegli se avviarli.",
  noAgentDone: "Nessun agente ha completato il suo compito.",
};
