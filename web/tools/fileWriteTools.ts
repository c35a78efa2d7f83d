// The two tools that change files: a write is asked for first, refused outside the agent's area,
// and never lays a text over a newer one the model has not read.
import { readRecord, SWAP_ROUNDS } from "../storage/recordSwap";
import { messages } from "../texts/index";
import type { FileToolContext } from "./fileTools";
import { isCrlfText, toCrlf } from "./seenFiles";
import { makeToolSpec, stringParam, type ToolEntry } from "./tool";

export function normalizeAreaPath(path: string): string {
  return path
    .trim()
    .replace(/\\/g, "/")
    .split("/")
    .filter((part) => part !== "" && part !== ".")
    .join("/");
}

/** Inside the write area: no ".." segment and below one area path (case kept, as Linux does). */
export function inWriteScope(path: string, scope: string[]): boolean {
  if (path.split(/[\\/]/).includes("..")) return false;
  const target = normalizeAreaPath(path);
  return scope.some((area) => {
    const a = normalizeAreaPath(area);
    return a === "" || target === a || target.startsWith(`${a}/`);
  });
}

export function replaceOnce(text: string, oldText: string, newText: string): string {
  if (oldText === "") throw new Error("«old_text» non può essere vuoto");
  if (isCrlfText(text)) {
    oldText = toCrlf(oldText);
    newText = toCrlf(newText);
  }
  const first = text.indexOf(oldText);
  if (first < 0) throw new Error("Testo da sostituire non trovato nel file. Rileggi il file e riprova.");
  if (text.indexOf(oldText, first + 1) >= 0) {
    const starts: number[] = [];
    for (let at = first; at >= 0 && starts.length < 10; at = text.indexOf(oldText, at + 1)) starts.push(at);
    const lines = starts.map((at) => 1 + (text.slice(0, at).match(/\n/g)?.length ?? 0));
    throw new Error(
      `Il testo da sostituire compare più volte (righe ${lines.join(", ")}): includi più righe di contesto per renderlo unico.`,
    );
  }
  return text.slice(0, first) + newText + text.slice(first + oldText.length);
}

/**
 * Asks, then writes. The file is read again after the approval: when it changed while the
 * user looked at the diff, `recompute` redoes the change on the newer text (edits), and
 * without it the write is refused, so a newer text is never overwritten unseen. The write
 * itself compares the file with that read (compare-and-swap), so no write lands in between.
 */
async function writeStep(
  ctx: FileToolContext,
  path: string,
  before: string | null,
  after: string,
  forced: boolean,
  recompute?: (current: string) => string,
): Promise<string> {
  const scope = ctx.writeScope;
  if (scope && !inWriteScope(path, scope)) {
    throw new Error(
      scope.length > 0
        ? `File fuori dalla tua area: puoi modificare solo ${scope.join(", ")}. Gli altri file sono assegnati ad altri agenti.`
        : "Il tuo compito è di sola lettura: non puoi modificare file.",
    );
  }
  if (!(await ctx.confirm({ kind: "write", path, before, after }))) {
    return "L'utente ha rifiutato la modifica. Chiedi come preferisce procedere.";
  }
  for (let round = 1; ; round++) {
    const read = await readRecord(ctx.backend, ctx.root, path);
    const current = read.bytes === null ? null : new TextDecoder("utf-8", { fatal: true }).decode(read.bytes);
    if (current !== before) {
      if (!recompute || current === null) {
        throw new Error(`${path} è cambiato mentre aspettavi l'approvazione: rileggilo con read_file e riprova.`);
      }
      after = recompute(current);
      before = current;
    }
    // Written only over the version just read: another program's write in between (a window
    // and a headless run on one folder) makes the round start again on its text.
    if (await ctx.backend.writeIf(ctx.root, path, after, read.version)) break;
    if (round >= SWAP_ROUNDS) throw new Error(messages.records.busy(path));
  }
  ctx.unverified.wrote(path);
  ctx.onChange?.({ path, before, after });
  if (before === null || forced || ctx.seen.get(path) === before) ctx.seen.set(path, after);
  return before === null ? `File creato: ${path}` : `File aggiornato: ${path}`;
}

function readGuard(ctx: FileToolContext, path: string, current: string): void {
  if (current.trim() === "") return;
  if (ctx.writeScope && !inWriteScope(path, ctx.writeScope)) return;
  const known = ctx.seen.get(path);
  if (known === undefined) {
    throw new Error(
      `${path} esiste già e non l'hai letto per intero: leggilo con read_file prima di riscriverlo, oppure cambia solo una parte con edit_file.`,
    );
  }
  if (known !== current) {
    throw new Error(`${path} è cambiato da quando l'hai letto: rileggilo con read_file prima di riscriverlo.`);
  }
}

export function writeFileTool(ctx: FileToolContext): ToolEntry {
  return {
    definition: makeToolSpec(
      "write_file",
      "Crea un file o lo riscrive per intero. Per cambiarne una parte usa edit_file.",
      { path: { type: "string" }, content: { type: "string" } },
      ["path", "content"],
    ),
    async run(args) {
      const path = stringParam(args, "path");
      const content = stringParam(args, "content");
      const current = await ctx.backend.read(ctx.root, path);
      if (current !== null) readGuard(ctx, path, current);
      const after = current !== null && isCrlfText(current) ? toCrlf(content) : content;
      return writeStep(ctx, path, current, after, true);
    },
  };
}

export function editFileTool(ctx: FileToolContext): ToolEntry {
  return {
    definition: makeToolSpec(
      "edit_file",
      "Sostituisce in un file un testo esatto, che deve comparire una sola volta.",
      {
        path: { type: "string" },
        old_text: { type: "string", description: "Il minimo che lo rende unico." },
        new_text: { type: "string" },
      },
      ["path", "old_text", "new_text"],
    ),
    async run(args) {
      const path = stringParam(args, "path");
      const oldText = stringParam(args, "old_text");
      const newText = stringParam(args, "new_text");
      const current = await ctx.backend.read(ctx.root, path);
      if (current === null) throw new Error(`File non trovato: ${path}`);
      const after = replaceOnce(current, oldText, newText);
      return writeStep(ctx, path, current, after, false, (fresh) => replaceOnce(fresh, oldText, newText));
    },
  };
}
