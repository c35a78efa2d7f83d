// The first word of a command line as the person wrote it: the approval dialog shows it and the
// allow list keys on it. Kept apart from the command guard, whose code loads with its parser.

/** The line's first run of non-blank characters, as the dialog and the allow-list key show it. */
export function firstWordAsWritten(line: string): string {
  // The first run, found without splitting the whole line (a line may be 100 KB).
  return /\S+/.exec(line)?.[0] ?? "";
}
