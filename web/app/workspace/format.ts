// Small formatters shared by the management pages and the workspace panel.

/** "<n> B" below 1 KiB, else KB or MB with one decimal. */
export function formatBytes(bytes: number): string {
  if (bytes < 1_024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${(bytes / 1_024).toFixed(1)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

/** The Italian short date and short time of a moment (made per call: it follows a change of zone). */
export function formatDateTime(time: number): string {
  return new Intl.DateTimeFormat("it-IT", { dateStyle: "short", timeStyle: "short" }).format(new Date(time));
}

/** The last component of a path once trailing slashes are gone; the whole path when that is empty. */
export function folderName(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const last = trimmed.split(/[\\/]/).pop() ?? "";
  return last === "" ? path : last;
}
