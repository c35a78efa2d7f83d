// A knowledge base's files as the program keeps them once it has opened the base: each chunk
// file with the search terms and the text pieces stored beside it (web/tools/knowledgeTerms.ts,
// web/tools/knowledgeTexts.ts), made here as the index worker makes them.
import { createHash } from "node:crypto";
import { existsSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { KnowledgeFile } from "../../web/storage/records";
import { documentTerms } from "../../web/tools/knowledge";
import { encodeTerms, readStoredTerms } from "../../web/tools/knowledgeTerms";
import { fileIdentity } from "./fileIdentity";
import { encodeTextPieces } from "../../web/tools/knowledgeTexts";

/**
 * `files` (data-folder path → text, bytes or a JSON value) with stored terms and text pieces
 * added for every chunk file; a chunk file given as a JSON value becomes the text the seeding
 * would write.
 */
export function withStoredTerms(files: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = { ...files };
  for (const [path, value] of Object.entries(files)) {
    const match = /^knowledge\/([^/]+)\/index\/([^/]+)\.json$/.exec(path);
    if (!match) continue;
    const text = typeof value === "string" ? value : JSON.stringify(value, null, 2);
    const stamp = new Uint8Array(createHash("sha256").update(text, "utf8").digest());
    out[path] = text;
    const doc = JSON.parse(text) as KnowledgeFile;
    out[`knowledge/${match[1]}/terms/${match[2]}.bin`] = encodeTerms(
      documentTerms(doc),
      stamp,
      Buffer.byteLength(text, "utf8"),
    );
    for (const [n, piece] of encodeTextPieces(doc, stamp).entries())
      out[`knowledge/${match[1]}/texts/${match[2]}/${n}.bin`] = piece;
  }
  return out;
}

/**
 * Stamps the stored terms of the data folder with the identity their chunk files have there,
 * as the program does once it has checked them: a program started on the folder trusts them
 * without reading the chunk files. Called after the files are laid out, before the base opens.
 */
export function stampIdentities(data: string): void {
  const root = join(data, "knowledge");
  for (const base of readdirSync(root)) {
    const folder = join(root, base, "terms");
    if (!existsSync(folder)) continue;
    for (const name of readdirSync(folder)) {
      const path = join(folder, name);
      const stored = readStoredTerms(new Uint8Array(readFileSync(path)));
      const chunkFile = join(root, base, "index", name.replace(/\.bin$/, ".json"));
      if (!stored || !existsSync(chunkFile)) continue;
      const identity = fileIdentity(statSync(chunkFile, { bigint: true }));
      writeFileSync(path, encodeTerms(stored.terms, stored.stamp, stored.size, identity));
    }
  }
}
