// Watches the tool results of one turn and, every third repetition, hands back a note that
// tells the model to change approach: the same call with the same outcome, a command that
// keeps failing, or a run of failed operations.

function commandFailed(output: string): boolean {
  if (output.startsWith("Comando interrotto dopo ")) return true;
  if (!output.startsWith("Codice di uscita: ")) return false;
  const rest = output.slice("Codice di uscita: ".length);
  return !/^0(?:\n|$)/.test(rest);
}

const triggers = (n: number) => n > 0 && n % 3 === 0;

export class RepetitionGuard {
  readonly same = new Map<string, number>();
  readonly failedCommands = new Map<string, number>();
  errors = 0;

  check(name: string, args: string, output: string, error: boolean): string | undefined {
    const failed = error || (name === "run_command" && commandFailed(output));
    if ((name === "write_file" || name === "edit_file") && /^File (?:creato|aggiornato): /.test(output)) {
      this.same.clear();
    }
    const key = `${name}\0${args}\0${output}`;
    const same = (this.same.get(key) ?? 0) + 1;
    this.same.set(key, same);
    let commandFailures = 0;
    if (name === "run_command") {
      commandFailures = failed ? (this.failedCommands.get(args) ?? 0) + 1 : 0;
      this.failedCommands.set(args, commandFailures);
    }
    this.errors = failed ? this.errors + 1 : 0;

    if (triggers(same)) {
      return `Hai ripetuto ${same} volte la stessa chiamata con lo stesso esito: se non stai aspettando qualcosa, rifarla non cambierà nulla. Cambia approccio oppure concludi spiegando cosa ti blocca.`;
    }
    if (triggers(commandFailures)) {
      return `Questo comando è fallito ${commandFailures} volte di fila: l'ipotesi su cui lavori è probabilmente sbagliata. Rileggi l'errore per intero, isola il caso più piccolo che fallisce e verifica la causa prima di modificare altro.`;
    }
    if (triggers(this.errors)) {
      return `${this.errors} operazioni di fila non riuscite. Fermati e controlla lo stato reale (percorsi, contenuto dei file, messaggio d'errore) prima di riprovare.`;
    }
    return undefined;
  }
}
