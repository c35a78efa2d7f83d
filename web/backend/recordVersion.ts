// The version of a record as the compare-and-swap writes compare it: the lowercase hex
// SHA-256 of the file's bytes, "none" when there is no file. The native side computes the
// same from the file on disk.
export const NO_VERSION = "none";

export async function recordVersion(bytes: Uint8Array | string | null): Promise<string> {
  if (bytes === null) return NO_VERSION;
  const data = typeof bytes === "string" ? new TextEncoder().encode(bytes) : bytes;
  const digest = new Uint8Array(await globalThis.crypto.subtle.digest("SHA-256", data as BufferSource));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}
