// Texts about the data folder's records: what could not be stored or read.
export const records = {
  /** A compare-and-swap write that lost every attempt to other programs' writes. */
  busy: (path: string) =>
    `«${path}» continua a cambiare per mano di un altro processo di Pelmora: modifica non salvata.`,
  /** A save that failed: what was not stored, then the system's text. */
  chatNotSaved: (title: string, reason: string) => `La chat «${title}» non è stata salvata: ${reason}`,
  chatNotWhole: "la chat non è ancora stata letta per intero",
  chatWholeFailed: (title: string) => `La chat «${title}» non è stata letta per intero: riaprila e riprova`,
  indexNotSaved: (reason: string) => `L'elenco delle chat non è stato salvato: ${reason}`,
  /** A record that does not parse (a chat, the chat index), moved aside under a new name. */
  damaged: (path: string, aside: string) =>
    `Non è stato possibile leggere «${path}»: il file è danneggiato ed è stato spostato in «${aside}».`,
};
