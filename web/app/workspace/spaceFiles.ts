// The context files of a workspace: texts sent with every message, 200,000 characters in all.
import { messages } from "../../texts/index";
import type { DocumentFile } from "../../tools/extractText";
import type { PendingFile } from "./attachmentFile";
import { formatBytes } from "./format";

export const SPACE_FILES_LIMIT = 200_000;

export type SpaceFile = { path: string; content: string };

export function spaceFilesUsed(files: readonly SpaceFile[]): number {
  return files.reduce((sum, f) => sum + f.content.length, 0);
}

/**
 * Adds the files in order. An unreadable file is skipped with a warning; the first file that
 * would take the total over the limit stops the addition. A file named like a stored one
 * replaces it (the total is counted before the old one goes).
 */
export async function addSpaceFiles(
  stored: readonly SpaceFile[],
  files: readonly DocumentFile[],
  read: (file: DocumentFile) => Promise<PendingFile>,
): Promise<{ files: SpaceFile[]; warnings: string[] }> {
  const t = messages.spaces;
  let list = [...stored];
  const warnings: string[] = [];
  for (const file of files) {
    const pending = await read(file);
    if (!pending.readable) {
      warnings.push(t.fileSkipped(pending.name));
      continue;
    }
    if (spaceFilesUsed(list) + pending.content.length > SPACE_FILES_LIMIT) {
      warnings.push(t.filesTooBig(formatBytes(SPACE_FILES_LIMIT)));
      break;
    }
    list = [...list.filter((f) => f.path !== pending.name), { path: pending.name, content: pending.content }];
  }
  return { files: list, warnings };
}
