// Texts of the bounds put on peers and documents: a provider that goes quiet, a document too
// large or unreadable to unpack.

export const limits = {
  providerQuiet: (seconds: number) =>
    `Il provider non ha inviato nulla per ${seconds} secondi: risposta interrotta. Riprova più tardi.`,
  providerNoAnswer: (seconds: number) => `Il provider non ha risposto entro ${seconds} secondi. Riprova più tardi.`,
  providerTooLarge: (mebibytes: number) =>
    `La risposta del provider supera ${mebibytes} MiB: non viene letta oltre. Riprova più tardi.`,
  /** A transfer that broke before its end (a reset, a body shorter than announced, bad encoding). */
  providerCut: (reason: string) =>
    `La risposta del provider si è interrotta prima della fine (${reason}): quanto arrivato resta incompleto.`,
  /** An MCP server's message past the bound: an HTTP answer, one event of its stream. */
  mcpTooLarge: (server: string, mebibytes: number) =>
    `Il server MCP «${server}» ha inviato un messaggio di oltre ${mebibytes} MiB: non viene letto.`,
  documentEncrypted: "Il documento è protetto da password: toglila e riprova.",
  documentDamaged: "Il documento è danneggiato o non è un file valido.",
  documentTooLarge: (mebibytes: number, millions: number, seconds: number) =>
    `Il documento è troppo grande da leggere (oltre ${mebibytes} MiB da decomprimere, ${millions} milioni di caratteri o ${seconds} secondi di lavoro).`,
  documentWorkerFailed: "La lettura del documento non è partita.",
  documentTooLargeToSearch: (mebibytes: number, most: number) =>
    `Il testo del documento è troppo grande per la ricerca (${mebibytes} MiB una volta diviso in parti, massimo ${most} MiB): dividilo in documenti più piccoli.`,
  /** The knowledge search's own worker failed; searches go on in the window. */
  knowledgeIndexFallback: (reason: string) =>
    `La ricerca nella knowledge non può più lavorare in background (${reason}): continua in questa finestra, più lentamente.`,
};
