// Texts of the bounds put on peers and documents: a provider that goes quiet, a document too
// large or unreadable to unpack.

export const limits = {
  providerQuiet: (seconds: number) =>
    `Il provider non ha inviato nulla per ${seconds} secondi: risposta interrotta. Riprova più tardi.`,
  providerNoAnswer: (seconds: number) => `Il provider non ha risposto entro ${seconds} secondi. Riprova più tardi.`,
};
