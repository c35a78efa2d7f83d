/** What a stopped operation ends with: "Interrotto", named AbortError as the platform's own. */
export function abortError(): Error {
  const err = new Error("Interrotto");
  err.name = "AbortError";
  return err;
}

/** Whether `err` is the end of a stopped operation, ours or the platform's. */
export function isAbortError(err: unknown): boolean {
  return err !== null && typeof err === "object" && (err as { name?: unknown }).name === "AbortError";
}

/** The message of anything thrown: facade rejections are plain texts, the rest errors. */
export function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  if (err !== null && typeof err === "object" && typeof (err as { message?: unknown }).message === "string") {
    return (err as { message: string }).message;
  }
  return String(err);
}
