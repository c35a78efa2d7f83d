// Work-folder snapshots for a Node-side facade double: a plain copy of the folder's files
// under <data>/snapshots/<chat>/<id>/files with a manifest, restored by copying back what
// differs and removing what the snapshot did not know, only while the lists are those the
// caller confirmed when it gives them. Sizes are not capped here.
import { copyFile, mkdir, readFile, readdir, rm, writeFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import type { BackendFacade } from "../../web/backend/types";

export type SnapshotFacade = Pick<BackendFacade, "snapshotCreate" | "snapshotRestore" | "snapshotDelete">;

const IGNORED = new Set([".git", "node_modules", "target", ".venv", "__pycache__", "dist", "build"]);

async function walk(root: string, rel = ""): Promise<string[]> {
  const out: string[] = [];
  for (const entry of await readdir(join(root, rel), { withFileTypes: true })) {
    const path = rel === "" ? entry.name : `${rel}/${entry.name}`;
    if (entry.isDirectory()) {
      if (!IGNORED.has(entry.name)) out.push(...(await walk(root, path)));
    } else if (entry.isFile()) out.push(path);
  }
  return out;
}

async function bytesOrNull(path: string): Promise<Buffer | null> {
  return readFile(path).catch(() => null);
}

export function createNodeSnapshots(dataFolder: string): SnapshotFacade {
  const folder = (chat: string, id: string) => join(dataFolder, "snapshots", chat, id);
  return {
    async snapshotCreate(root, chat, id) {
      const files = await walk(root);
      let bytes = 0;
      for (const rel of files) {
        const target = join(folder(chat, id), "files", rel);
        await mkdir(dirname(target), { recursive: true });
        await copyFile(join(root, rel), target);
        bytes += (await readFile(target)).length;
      }
      await mkdir(folder(chat, id), { recursive: true });
      await writeFile(join(folder(chat, id), "manifest.json"), JSON.stringify({ files, skipped: [] }));
      return { complete: true, files: files.length, bytes };
    },
    async snapshotRestore(root, chat, id, dryRun, expected) {
      const text = await readFile(join(folder(chat, id), "manifest.json"), "utf8").catch(() => null);
      if (text === null) throw "Istantanea non trovata";
      const manifest = JSON.parse(text) as { files: string[]; skipped: string[] };
      const restored: string[] = [];
      for (const rel of manifest.files) {
        const copy = await bytesOrNull(join(folder(chat, id), "files", rel));
        const current = await bytesOrNull(join(root, rel));
        if ((copy === null && current === null) || (copy && current && copy.equals(current))) continue;
        restored.push(rel);
      }
      const known = new Set([...manifest.files, ...manifest.skipped]);
      const deleted = (await walk(root)).filter((rel) => !known.has(rel));
      const lists = { restored: restored.sort(), deleted: deleted.sort() };
      if (expected && JSON.stringify(expected) !== JSON.stringify(lists))
        throw "Il ripristino non è stato eseguito: i file da ripristinare o da eliminare non sono più quelli confermati.";
      if (!dryRun) {
        for (const rel of lists.restored) {
          await mkdir(dirname(join(root, rel)), { recursive: true });
          await copyFile(join(folder(chat, id), "files", rel), join(root, rel));
        }
        for (const rel of deleted) await rm(join(root, rel), { force: true });
      }
      return lists;
    },
    async snapshotDelete(chat, id) {
      await rm(folder(chat, id), { recursive: true, force: true });
    },
  };
}
