// Texts printed by a headless run: its messages begin with "pelmora: " and
// end without a line break (the caller adds it). The progress labels and
// the phrases put into the confirmation messages are fragments.

export const cli = {
  toolCall: "[strumento]",
  toolResult: "[esito]",
  toolError: "[errore]",
  // Appended to a text cut in a progress line.
  omitted: (count: number) => ` [… ${count} caratteri omessi]`,
  noConfig: "pelmora: nessuna configurazione trovata. Apri Pelmora e configura un provider e un modello predefinito.",
  badConfig: (error: string) => `pelmora: config.json non è JSON valido: ${error}`,
  configWarning: (message: string) => `pelmora: attenzione, config.json: ${message}`,
  noModel: "pelmora: nessun modello predefinito utilizzabile. Sceglilo in Pelmora (Provider) e riprova.",
  providerOff: (provider: string) =>
    `pelmora: il provider «${provider}» del modello predefinito è disattivato. Attivalo in Pelmora (Provider) o scegli un altro modello predefinito.`,
  noReply: "pelmora: il modello non ha risposto.",
  providerError: (status: number) => `pelmora: errore del provider (HTTP ${status}):`,
  streamError: "pelmora: errore del provider durante la risposta:",
  retry: (attempt: number, total: number, seconds: number) =>
    `pelmora: tentativo ${attempt} di ${total} fra ${seconds} s dopo questo errore:`,
  limit: (maxTurns: number) =>
    `pelmora: raggiunto il limite di ${maxTurns} passaggi senza completare il compito (--max-turns).`,
  needsConfirm: (what: string) =>
    `pelmora: serve una conferma per ${what}. Rilancia con --yes per approvare in automatico.`,
  needsDestructive: (what: string) =>
    `pelmora: serve una conferma per ${what}. È un comando distruttivo: --yes non lo approva, eseguilo tu se serve.`,
  wantsWrite: (path: string) => `modificare «${path}»`,
  wantsCommand: (command: string) => `eseguire «${command}»`,
  wantsMcp: (server: string, tool: string) => `usare lo strumento «${tool}» del server MCP «${server}»`,
  wantsMemory: "modificare la memoria",
  telegramDisabled: "pelmora: Telegram è spento in Pelmora (Impostazioni → Funzionalità).",
  telegramOff: "pelmora: Telegram non è collegato. In Pelmora apri Impostazioni → Telegram e collega il bot.",
  telegramUnpaired:
    "pelmora: il bot Telegram non è abbinato a nessuna chat. Abbinalo dal telefono in Pelmora (Impostazioni → Telegram).",
  telegramError: (error: string) => `pelmora: ${error}`,
  telegramApproved: "approvato",
  telegramRejected: "rifiutato",
  telegramTimeout: (seconds: number) => `pelmora: nessuna risposta da Telegram entro ${seconds} s.`,
};
