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
  /** A record that would pass its bound (in MiB): stored, it could never be read again. */
  tooLarge: (path: string, mib: number, bound: number) =>
    `«${path}» è troppo grande per essere salvato (${mib} MiB, massimo ${bound} MiB): non si potrebbe più leggere`,
  /** A chat whose file cannot be opened: its title, then why (the file named). */
  chatNotOpened: (title: string, reason: string) => `Impossibile aprire la chat «${title}»: ${reason}`,
  /** A chat file that reads as JSON but not as a chat this version keeps. */
  notAChat: (path: string) => `«${path}» non è una chat che questa versione di Pelmora sa leggere`,
  /** An answer cut where the chat reached its bound (in MiB). */
  answerCut: (bound: number) =>
    `Risposta interrotta: la chat ha raggiunto il limite di ${bound} MiB che Pelmora può salvare e riaprire. Continua in una nuova chat.`,
  /** A send into a chat already at its bound (in MiB). */
  chatFull: (title: string, bound: number) =>
    `La chat «${title}» ha raggiunto il limite di ${bound} MiB che Pelmora può salvare e riaprire: continua in una nuova chat.`,
  /** A record that does not parse (a chat, the chat index), moved aside under a new name. */
  damaged: (path: string, aside: string) =>
    `Non è stato possibile leggere «${path}»: il file è danneggiato ed è stato spostato in «${aside}».`,
};
