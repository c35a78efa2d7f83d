// Texts of the Telegram bot (its replies and buttons) and of the Telegram
// tab of the settings.

export interface TelegramStatusText {
  chat: string;
  working: boolean;
  model: string;
  mode: "plan" | "build";
  others: number;
}

const commands = {
  new: "Nuova chat",
  chat: "Scegli una chat recente",
  stop: "Ferma il lavoro in corso",
  status: "Stato di Pelmora",
  model: "Cambia modello",
  plan: "Modalità Plan (sola lettura)",
  build: "Modalità Build (modifiche e comandi)",
  unpair: "Scollega Telegram da Pelmora",
  help: "Elenco dei comandi",
};

// Sent as one message.
const help = [
  "Scrivimi cosa fare e lavoro nella chat attiva di Pelmora.",
  "",
  "/new – nuova chat",
  "/chat – scegli una chat recente",
  "/stop – ferma il lavoro",
  "/status – stato",
  "/model – cambia modello",
  "/plan, /build – modalità",
  "/unpair – scollega",
  "/help – questo elenco",
].join("\n");

function statusText(status: TelegramStatusText): string {
  const lines = [
    `Chat: ${status.chat}`,
    `Stato: ${status.working ? "al lavoro" : "in attesa"}`,
    `Modello: ${status.model}`,
    `Modalità: ${status.mode === "plan" ? "Plan" : "Build"}`,
  ];
  if (status.others !== 0) lines.push(`Altre chat al lavoro: ${status.others}`);
  return lines.join("\n");
}

export const telegram = {
  section: "Telegram",
  intro:
    "Usa Pelmora da remoto: lascia il PC acceso e scrivi al tuo bot Telegram. Nessun server: Pelmora chiede i messaggi direttamente a Telegram mentre è aperto.",
  // Shown as a numbered list.
  steps: [
    "Su Telegram apri @BotFather, scrivi /newbot e scegli un nome: ricevi un token.",
    "Incolla qui il token e premi Collega.",
    "Inquadra il QR col telefono (o apri il link) e tocca Avvia.",
  ],
  botFather: "Apri @BotFather",
  token: "Token del bot",
  tokenPlaceholder: "123456789:AA…",
  connect: "Collega",
  removeBot: "Rimuovi bot",
  verify: "Verifica connessione",
  verifying: "Verifica in corso…",
  verifyHint: "Riavvia il collegamento con Telegram: controlla il token e riprende a ricevere i messaggi",
  verified: "Connessione verificata: Telegram risponde e Pelmora riceve di nuovo i messaggi.",
  unpair: "Scollega Telegram",
  confirmUnpair: (user: string) =>
    `Scollegare ${user}? Il lavoro avviato da Telegram si ferma e il bot non risponde più finché non rifai l'abbinamento.`,
  starting: "Connessione a Telegram…",
  waiting: (bot: string) => `Bot @${bot} pronto. Abbina il tuo Telegram:`,
  scan: "Inquadra il QR con il telefono, oppure apri il link, oppure scrivi al bot:",
  // Minutes left, rounded up by the caller.
  expires: (minutes: number) =>
    minutes <= 1 ? "Il codice scade fra meno di un minuto." : `Il codice scade fra ${minutes} minuti.`,
  newCode: "Nuovo codice",
  pairedTo: (user: string, bot: string) => `Collegato a ${user} tramite @${bot}.`,
  off: "Funzionalità Telegram spenta nella sezione Funzionalità.",
  keepAwake: "Tieni sveglio il PC",
  keepAwakeHint:
    "Mentre Telegram è collegato il PC non va in sospensione (lo schermo può spegnersi). Chiudendo la finestra Pelmora resta attivo nell'area di notifica.",
  risk: "Chi può scrivere dal tuo Telegram può dare comandi a Pelmora; scritture e comandi chiedono comunque la tua approvazione, anche dal telefono.",
  browserOnly: "Nell'anteprima del browser Telegram è solo di prova: per usarlo davvero apri l'app desktop.",
  commands,
  help,
  paired: "Collegato a Pelmora.",
  badCode: "Codice non valido o scaduto. Apri Impostazioni → Telegram in Pelmora e usa il QR o il link mostrati.",
  notPaired:
    "Questo bot non è ancora abbinato. Apri Impostazioni → Telegram in Pelmora e usa il QR o il link mostrati.",
  notAuthorized: "Non sei autorizzato a usare questo bot.",
  newChat: "Ok: il prossimo messaggio apre una nuova chat.",
  newChatName: "nuova chat",
  noChats: "Nessuna chat.",
  pickChat: "Scegli la chat in cui lavorare:",
  chatPicked: (title: string) => `Chat attiva: ${title}`,
  chatMissing: "Questa chat non esiste più.",
  nothingRunning: "Non sto lavorando.",
  stopped: "Fermato.",
  busy: "Sto ancora lavorando: aspetta la risposta o usa /stop.",
  pickModel: "Scegli il modello:",
  noModels: "Nessun modello disponibile: controlla i provider in Pelmora.",
  modelNotFound: (query: string) => `Nessun modello trovato per «${query}».`,
  modelChanged: (label: string) => `Modello: ${label}`,
  planOff: "La modalità Plan è spenta nelle Impostazioni di Pelmora.",
  planOn: "Modalità Plan: sola lettura.",
  buildOn: "Modalità Build: modifiche e comandi (con approvazione).",
  unknownCommand: (name: string) => `Comando /${name} sconosciuto. Scrivi /help.`,
  status: statusText,
  error: (message: string) => `Errore: ${message}`,
  expired: "Richiesta non più valida.",
  approvalTitle: "Serve la tua approvazione",
  approvalCommand: "Eseguire il comando:",
  approvalNewFile: "Creare il file",
  approvalEdit: "Modificare il file",
  approve: "Approva",
  reject: "Rifiuta",
  cliApproved: "✅ Approvato",
  cliRejected: "❌ Rifiutato",
  cliTimeout: "⏱ Nessuna risposta in tempo: richiesta scaduta.",
  approved: "Approvato",
  rejected: "Rifiutato",
  approvedInApp: "Approvato dall'app",
  rejectedInApp: "Rifiutato dall'app",
  cancelled: "Annullato",
  askHint: "Scegli un'opzione o scrivi la risposta.",
  accept: "Accetta",
  single: "Un solo agente",
  accepted: "Accettato",
  singleChosen: "Un solo agente",
  unpairConfirm:
    "Scollegare Telegram da Pelmora? Il bot smetterà di risponderti finché non rifai l'abbinamento dal PC.",
  unpairYes: "Scollega",
  unpairCancelled: "Ok, resto collegato.",
  unpaired: "Scollegato. Per ricollegarti usa il QR in Pelmora.",
  unpairedFromApp: "Pelmora è stato scollegato da questo PC. Per ricollegarti usa il QR in Pelmora.",
  unpairedFromPhone: "Telegram scollegato dal telefono.",
  undoMemory: "Annulla modifiche alla memoria",
  undoMemoryFailed: "Non annullato: la memoria è cambiata dopo. Annulla dall'app.",
};
