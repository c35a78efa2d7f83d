// Names under which uploaded documents are stored in the data folder.

// The characters Windows refuses in file names, and every control character.
const FORBIDDEN = /[<>:"/\\|?*\u0000-\u001f]/g;

export function sanitizeFileName(name: string): string {
  const cleaned = name
    .replace(FORBIDDEN, "_")
    .replace(/[. ]+$/, "")
    .trim();
  return cleaned === "" ? "file" : cleaned;
}
