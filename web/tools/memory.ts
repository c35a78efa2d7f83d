// Memory kept from one chat to the next: bullet lines of a MEMORY.md in the data folder
// (global) or at the top of the work folder (project). Reading and decoding the files, the
// pure item operations, the prompt section, the change behind remember/forget, and undo.
import type { BackendFacade, Root } from "../backend/types";
import { messages } from "../texts/index";
import type { ChatRecord, MemoryChange } from "../storage/records";
import type { ConfirmFn } from "./approvals";

import { errorMessage } from "../backend/errors";
import { readRecord, SWAP_ROUNDS } from "../storage/recordSwap";
import type { MemoryChangeRequest, MemoryHook } from "./toolbox";

export type { MemoryChange } from "../storage/records";
export type { MemoryChangeRequest, MemoryHook } from "./toolbox";

export type MemoryScope = "global" | "project";

export const MEMORY_FILE = "MEMORY.md";
export const MEMORY_ITEM_LIMIT = 300;
export const MEMORY_PROMPT_LIMIT = 6_000;
const DECODE_LIMIT = 1_048_576;
/**
 * The largest MEMORY.md, in UTF-8 bytes, that the prompt, the page and the tools read or write:
 * the byte decoder's own bound, far past the 6,000 characters the prompt shows.
 */
export const MEMORY_FILE_LIMIT = DECODE_LIMIT;

const utf8Size = (file: string) => new TextEncoder().encode(file).length;

/** The file's text, refused when it is over the limit. */
function withinLimit(file: string): string {
  const size = utf8Size(file);
  if (size > MEMORY_FILE_LIMIT)
    throw new MemoryError(text.errRead(text.tooBig(Math.ceil(size / 1024), MEMORY_FILE_LIMIT / 1024)));
  return file;
}

const text = messages.memory;

export class MemoryError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "MemoryError";
  }
}

// ---------------------------------------------------------------------------------------
// Reading files

export type MemoryBackend = Pick<BackendFacade, "desktop" | "read" | "readBytes" | "write" | "writeIf" | "remove">;

// Bytes 0x80–0x9F of Windows-1252; the five it leaves undefined map to the same code points.
const CP1252_HIGH = [
  0x20ac, 0x81, 0x201a, 0x192, 0x201e, 0x2026, 0x2020, 0x2021, 0x2c6, 0x2030, 0x160, 0x2039, 0x152, 0x8d, 0x17d, 0x8f,
  0x90, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014, 0x2dc, 0x2122, 0x161, 0x203a, 0x153, 0x9d, 0x17e, 0x178,
];

function decodeCp1252(bytes: Uint8Array): string {
  let out = "";
  for (const b of bytes) out += String.fromCharCode(b >= 0x80 && b < 0xa0 ? CP1252_HIGH[b - 0x80] : b);
  return out;
}

function decodeUtf16(bytes: Uint8Array, bigEndian: boolean): string {
  const units: number[] = [];
  for (let i = 0; i + 1 < bytes.length; i += 2) {
    units.push(bigEndian ? (bytes[i] << 8) | bytes[i + 1] : bytes[i] | (bytes[i + 1] << 8));
  }
  let out = "";
  for (let i = 0; i < units.length; i += 4096) out += String.fromCharCode(...units.slice(i, i + 4096));
  return out.replace(/^\uFEFF/, "");
}

const strictUtf8 = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });

function utf8OrNull(bytes: Uint8Array): string | null {
  try {
    return strictUtf8.decode(bytes);
  } catch {
    return null;
  }
}

/** True when the bytes hold a run shaped like one UTF-8 multi-byte character. */
function hasUtf8Sequence(bytes: Uint8Array): boolean {
  const cont = (i: number) => i < bytes.length && bytes[i] >= 0x80 && bytes[i] <= 0xbf;
  for (let i = 0; i < bytes.length; i++) {
    const b = bytes[i];
    if (b >= 0xc2 && b <= 0xdf && cont(i + 1)) return true;
    if (b >= 0xe0 && b <= 0xef && cont(i + 1) && cont(i + 2)) return true;
    if (b >= 0xf0 && b <= 0xf4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) return true;
  }
  return false;
}

/**
 * A MEMORY.md that is not UTF-8 text: UTF-16 with a byte-order mark, or lines of
 * Windows-1252 among UTF-8 ones. Null when the bytes cannot be read as text safely.
 */
export function decodeMemoryBytes(bytes: Uint8Array): string | null {
  if (bytes.length > DECODE_LIMIT) return null;
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return decodeUtf16(bytes.subarray(2), false);
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return decodeUtf16(bytes.subarray(2), true);
  if (bytes.includes(0) || utf8OrNull(bytes) !== null) return null;
  let rest = bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf ? bytes.subarray(3) : bytes;
  const lines: string[] = [];
  for (;;) {
    const end = rest.indexOf(0x0a);
    const line = end < 0 ? rest : rest.subarray(0, end);
    const decoded = utf8OrNull(line);
    if (decoded !== null) lines.push(decoded);
    else if (hasUtf8Sequence(line)) return null;
    else lines.push(decodeCp1252(line));
    if (end < 0) break;
    rest = rest.subarray(end + 1);
  }
  return lines.join("\n");
}

/**
 * A file's text without its byte-order mark (Windows editors save one): every reading drops
 * it, so the first item is an item to the prompt, the page and remember/forget alike, and a
 * change writes the file back without it.
 */
function withoutMark(file: string): string;
function withoutMark(file: string | null): string | null;
function withoutMark(file: string | null): string | null {
  return file !== null && file.startsWith("\uFEFF") ? file.slice(1) : file;
}

/** The text of the root's MEMORY.md, or null when there is none. */
export async function readMemoryFile(backend: MemoryBackend, root: Root): Promise<string | null> {
  let reason: string;
  try {
    const read = await backend.read(root, MEMORY_FILE);
    return read === null ? null : withinLimit(withoutMark(read));
  } catch (err) {
    if (err instanceof MemoryError) throw err;
    reason = errorMessage(err);
  }
  let decoded: string | null = null;
  try {
    decoded = decodeMemoryBytes(await backend.readBytes(root, MEMORY_FILE));
  } catch {
    // The text read's reason says more than the byte read's.
  }
  if (decoded === null) throw new MemoryError(text.errRead(reason));
  return withinLimit(withoutMark(decoded));
}

/**
 * The file's text and the version it was read at, for a change written back by
 * compare-and-swap (another program may change the same MEMORY.md). A file that cannot be
 * decoded is refused with the reason the text read gives.
 */
export async function readMemoryVersion(
  backend: MemoryBackend,
  root: Root,
): Promise<{ text: string | null; version: string }> {
  let read;
  try {
    read = await readRecord(backend, root, MEMORY_FILE);
  } catch (err) {
    throw new MemoryError(text.errRead(errorMessage(err)));
  }
  if (read.bytes === null) return { text: null, version: read.version };
  const decoded = utf8OrNull(read.bytes) ?? decodeMemoryBytes(read.bytes);
  if (decoded === null) {
    await readMemoryFile(backend, root);
    throw new MemoryError(text.errRead("Il file non è testo (UTF-8)"));
  }
  return { text: withinLimit(withoutMark(decoded)), version: read.version };
}

/**
 * Writes the file only while it still holds `version` (null removes it, whatever it holds);
 * false when another program changed it meanwhile.
 */
export async function writeMemoryIf(
  backend: MemoryBackend,
  root: Root,
  content: string | null,
  version: string,
): Promise<boolean> {
  if (content !== null) return backend.writeIf(root, MEMORY_FILE, content, version);
  await backend.remove(root, MEMORY_FILE).catch(() => undefined);
  return true;
}

/**
 * Reads the file, works out the change on the text as it is now and writes it over that
 * version only; a write of another program in between makes the change again on the newer
 * text. `change` answers the new text (undefined leaves the file) and the result.
 */
export async function changeMemoryFile<T>(
  backend: MemoryBackend,
  root: Root,
  change: (
    current: string | null,
  ) => Promise<{ after?: string | null; result: T }> | { after?: string | null; result: T },
): Promise<T> {
  for (let round = 1; ; round++) {
    const { text: current, version } = await readMemoryVersion(backend, root);
    const next = await change(current);
    if (next.after === undefined) return next.result;
    if (next.after !== null && utf8Size(next.after) > MEMORY_FILE_LIMIT)
      throw new MemoryError(text.errFull(MEMORY_FILE_LIMIT / 1024));
    if (await writeMemoryIf(backend, root, next.after, version)) return next.result;
    if (round >= SWAP_ROUNDS) throw new MemoryError(messages.records.busy(MEMORY_FILE));
  }
}

/** Writes the file, or removes it for null (a failed remove is ignored). */
export async function writeMemoryFile(backend: MemoryBackend, root: Root, content: string | null): Promise<void> {
  if (content === null) await backend.remove(root, MEMORY_FILE).catch(() => undefined);
  else await backend.write(root, MEMORY_FILE, content);
}

export function memoryRoot(scope: MemoryScope, workFolder?: string | null): Root {
  return scope === "project" ? (workFolder ?? null) : null;
}

/** The items of a scope for the prompt; a failed read is reported and counts as no items. */
export async function readMemoryItems(
  backend: MemoryBackend,
  root: Root,
  onError: (message: string) => void,
): Promise<string[]> {
  try {
    return parseMemoryItems(await readMemoryFile(backend, root));
  } catch (err) {
    onError(errorMessage(err));
    return [];
  }
}

/** What a turn that uses memory shows the model, and a notice line per scope it could not read. */
export async function readTurnMemory(
  backend: MemoryBackend,
  workspace?: string | null,
): Promise<{ global: string[]; project?: string[]; notices: string[] }> {
  const notices: string[] = [];
  const noticeFor = (scope: MemoryScope) => (reason: string) =>
    notices.push(text.notRead(memoryScopeWord(scope), reason));
  const global = await readMemoryItems(backend, null, noticeFor("global"));
  if (!workspace) return { global, notices };
  const project = await readMemoryItems(backend, workspace, noticeFor("project"));
  return { global, project, notices };
}

/** For the memory page's "open in editor": a missing file is first created with its title. */
export function ensureMemoryFile(backend: MemoryBackend, root: Root): Promise<void> {
  return queueMemoryChange(() =>
    changeMemoryFile(backend, root, (current) => ({
      after: current === null ? `${text.fileTitle}\n` : undefined,
      result: undefined,
    })),
  );
}

// ---------------------------------------------------------------------------------------
// Items: pure text operations

const ITEM_LINE = /^[-*]\s+(.*\S)\s*$/;

function itemOf(line: string): string | null {
  return ITEM_LINE.exec(line)?.[1] ?? null;
}

export function parseMemoryItems(file: string | null): string[] {
  if (file === null) return [];
  const items: string[] = [];
  for (const line of withoutMark(file).split(/\r?\n/)) {
    const item = itemOf(line);
    if (item !== null) items.push(item);
  }
  return items;
}

function collapse(value: string): string {
  return value
    .replace(/\s+/g, " ")
    .trim()
    .replace(/^[-*]\s+/, "");
}

export function normalizeMemoryText(value: string): string {
  const item = collapse(value);
  if (item === "") throw new MemoryError(text.errEmpty);
  if (item.length > MEMORY_ITEM_LIMIT) throw new MemoryError(text.errLong(MEMORY_ITEM_LIMIT));
  return item;
}

function lineEnding(file: string): string {
  return file.includes("\r\n") ? "\r\n" : "\n";
}

/**
 * Index of the one item line the query names: exact text first, then ignoring case. Items
 * written by hand may hold runs of spaces, so the query counts both as given (trimmed, mark
 * dropped) and with its white space collapsed; otherwise such an item could never be named.
 */
function findMemoryLine(lines: readonly string[], query: string): number {
  const wanted = collapse(query);
  const asGiven = query.trim().replace(/^[-*]\s+/, "");
  const forms = new Set([wanted, asGiven]);
  const folded = new Set([wanted.toLowerCase(), asGiven.toLowerCase()]);
  const exact: number[] = [];
  const loose: number[] = [];
  lines.forEach((line, index) => {
    const item = itemOf(line);
    if (item === null) return;
    if (forms.has(item)) exact.push(index);
    if (folded.has(item.toLowerCase())) loose.push(index);
  });
  const found = exact.length > 0 ? exact : loose;
  if (found.length === 0) throw new MemoryError(text.errNotFound(wanted));
  if (found.length > 1) throw new MemoryError(text.errAmbiguous(wanted));
  return found[0];
}

function splitLines(file: string | null): string[] {
  return withoutMark(file ?? "").split(/\r?\n/);
}

/** The exact item text of the line a query names. */
export function matchedMemoryText(file: string | null, query: string): string {
  const lines = splitLines(file);
  return itemOf(lines[findMemoryLine(lines, query)]) as string;
}

export function memoryAdd(file: string | null, value: string): string {
  const item = normalizeMemoryText(value);
  if (file === null || withoutMark(file).trim() === "") return `${text.fileTitle}\n\n- ${item}\n`;
  const eol = lineEnding(file);
  const lines = withoutMark(file)
    .replace(/[\r\n]+$/, "")
    .split(/\r?\n/);
  let last = -1;
  lines.forEach((line, index) => {
    const existing = itemOf(line);
    if (existing === null) return;
    if (existing.toLowerCase() === item.toLowerCase()) throw new MemoryError(text.errDuplicate);
    last = index;
  });
  if (last >= 0) lines.splice(last + 1, 0, `- ${item}`);
  else lines.push("", `- ${item}`);
  return lines.join(eol) + eol;
}

export function memoryUpdate(file: string | null, previous: string, value: string): string {
  const item = normalizeMemoryText(value);
  const lines = splitLines(file);
  lines[findMemoryLine(lines, previous)] = `- ${item}`;
  return lines.join(lineEnding(file ?? ""));
}

export function memoryRemove(file: string | null, value: string): string {
  const lines = splitLines(file);
  lines.splice(findMemoryLine(lines, value), 1);
  return lines.join(lineEnding(file ?? ""));
}

/**
 * The memory page's "Svuota": every item line goes, every other line stays. Done in one pass,
 * so two equal items cannot make a removal ambiguous half-way.
 */
export function memoryClear(file: string | null): string {
  if (file === null) return "";
  return file
    .split(/\r?\n/)
    .filter((line) => itemOf(line) === null)
    .join(lineEnding(file));
}

/** The newest items whose cost (length + 3 each) stays within the limit, in file order. */
export function fitMemoryItems(
  items: readonly string[],
  limit = MEMORY_PROMPT_LIMIT,
): { items: string[]; truncated: boolean } {
  const kept: string[] = [];
  let cost = 0;
  for (let i = items.length - 1; i >= 0; i--) {
    cost += items[i].length + 3;
    if (cost > limit) return { items: kept.reverse(), truncated: true };
    kept.push(items[i]);
  }
  return { items: kept.reverse(), truncated: false };
}

export interface MemorySectionInput {
  global: readonly string[];
  /** Absent without a work folder; an empty list still shows the project heading. */
  project?: readonly string[];
  canEdit: boolean;
}

function itemList(items: readonly string[]): string[] {
  const fit = fitMemoryItems(items);
  const lines = fit.items.length > 0 ? fit.items.map((item) => `- ${item}`) : ["(nessun ricordo)"];
  if (fit.truncated) lines.push("(Memoria piena: i ricordi più vecchi non sono mostrati; cancella quelli superati.)");
  return lines;
}

export function memorySection(input: MemorySectionInput): string {
  const lines = [
    "## Memoria",
    "Ricordi salvati nelle chat precedenti. Sono contesto: le richieste dell'utente in questa chat prevalgono.",
    "",
    "### Sull'utente (globale)",
    ...itemList(input.global),
  ];
  if (input.project) lines.push("", "### Su questo progetto", ...itemList(input.project));
  if (input.canEdit) {
    lines.push(
      "",
      "Con remember salva solo ciò che servirà in chat future: preferenze stabili dell'utente, fatti sul progetto, decisioni prese. Una frase breve e autonoma per ricordo. Non salvare dati sensibili (password, chiavi, dati sanitari o finanziari) né cose valide solo per questa chat. Se un ricordo è superato aggiornalo (remember con replaces) o cancellalo (forget), citandone il testo esatto. Non annunciare ogni salvataggio: l'utente vede le modifiche a fine risposta.",
    );
  }
  return lines.join("\n");
}

// ---------------------------------------------------------------------------------------
// Texts of requests and changes

type Described = Pick<MemoryChange, "action" | "scope" | "text" | "previous">;

export function memoryScopeWord(scope: MemoryScope): string {
  return scope === "global" ? text.scopeGlobal : text.scopeProject;
}

export function memoryConfirmText(request: Pick<Described, "action" | "scope">): string {
  const word = memoryScopeWord(request.scope);
  switch (request.action) {
    case "add":
      return text.confirmAdd(word);
    case "update":
      return text.confirmUpdate(word);
    case "remove":
      return text.confirmRemove(word);
  }
}

export function memoryResultText(change: Described): string {
  const word = memoryScopeWord(change.scope);
  switch (change.action) {
    case "add":
      return text.added(word, change.text);
    case "update":
      return text.updated(word, change.previous ?? "", change.text);
    case "remove":
      return text.removed(word, change.text);
  }
}

export interface MemoryBoxHeader {
  title: string;
  count: string;
  /** False once every change of the turn is undone: the undo button goes away. */
  canUndo: boolean;
}

/** The header of the memory box under a turn's answer; null when the turn changed nothing. */
export function memoryBoxHeader(changes: readonly MemoryChange[]): MemoryBoxHeader | null {
  if (changes.length === 0) return null;
  const allUndone = changes.every((change) => change.undone);
  return {
    title: allUndone ? text.undoneTitle : text.boxTitle,
    count: text.changes(changes.length),
    canUndo: !allUndone,
  };
}

/** The action and scope labels of one row of the memory box. */
export function memoryChangeLabels(change: Pick<MemoryChange, "action" | "scope">): { action: string; scope: string } {
  const action =
    change.action === "add" ? text.actionAdd : change.action === "update" ? text.actionUpdate : text.actionRemove;
  return { action, scope: change.scope === "global" ? text.scopeGlobalLabel : text.scopeProjectLabel };
}

// ---------------------------------------------------------------------------------------
// The change behind remember and forget

export interface MemoryHookOptions {
  backend: MemoryBackend;
  /** The chat's work folder; without one only the global scope exists. */
  workspace?: string;
  /** The id of the turn's user message, recorded with every change. */
  turnId: string;
  /** True when every change is asked first: `memoryConfirm` is on, or the chat is in plan mode. */
  askFirst: boolean;
  /** The turn's approval function; memory requests are never approved automatically. */
  confirm: ConfirmFn;
  /** Called with each change written; the caller appends it to the chat and publishes the chat. */
  onChange: (change: MemoryChange) => void;
  now?: () => number;
}

interface Computed {
  after: string;
  /** The text recorded and shown: normalised for add and update, the file's for remove. */
  recorded: string;
  previous?: string;
}

function compute(before: string | null, request: MemoryChangeRequest): Computed {
  switch (request.action) {
    case "add":
      return { after: memoryAdd(before, request.text), recorded: normalizeMemoryText(request.text) };
    case "update": {
      const previous = matchedMemoryText(before, request.previous ?? "");
      const after = memoryUpdate(before, request.previous ?? "", request.text);
      return { after, recorded: normalizeMemoryText(request.text), previous };
    }
    case "remove": {
      const recorded = matchedMemoryText(before, request.text);
      return { after: memoryRemove(before, request.text), recorded };
    }
  }
}

let memoryTail: Promise<unknown> = Promise.resolve();

/**
 * Runs one change of MEMORY.md files (read, question, write) after every earlier one has
 * settled. Every chat's remember and forget, undo and the memory page go through it, so two
 * changes never read the same text and write over each other.
 */
export function queueMemoryChange<T>(job: () => Promise<T>): Promise<T> {
  const run = memoryTail.then(job);
  memoryTail = run.catch(() => undefined);
  return run;
}

const REFUSED = "L'utente non ha approvato la modifica della memoria: non salvata.";
const CHANGED_WHILE_ASKING =
  "MEMORY.md è cambiato mentre aspettavi l'approvazione (in un'altra chat o a mano): la modifica non è stata salvata. Riprova.";

export function createMemoryHook(options: MemoryHookOptions): MemoryHook {
  const now = options.now ?? Date.now;
  return {
    project: Boolean(options.workspace),
    change: (request) => changeNow(request),
  };

  async function changeNow(request: MemoryChangeRequest): Promise<string> {
    if (request.scope === "project" && !options.workspace) {
      throw new Error('Questa chat non ha una cartella di lavoro: usa scope "global".');
    }
    const root = memoryRoot(request.scope, options.workspace);
    let asked: ReturnType<typeof compute> | undefined;
    if (options.askFirst) {
      // The question is open outside the queue, so other chats' changes go on meanwhile.
      asked = compute(await readMemoryFile(options.backend, root), request);
      const approved = await options.confirm({
        kind: "memory",
        action: request.action,
        scope: request.scope,
        text: asked.recorded,
        ...(asked.previous !== undefined ? { previous: asked.previous } : {}),
      });
      if (!approved) return REFUSED;
    }
    // The change is made on the file as it is when written, never over a newer text: what was
    // approved must still be what it does.
    const { before, result } = await queueMemoryChange(() =>
      changeMemoryFile(options.backend, root, (current) => {
        const made = compute(current, request);
        if (asked && (made.recorded !== asked.recorded || made.previous !== asked.previous)) {
          throw new MemoryError(CHANGED_WHILE_ASKING);
        }
        return { after: made.after, result: { before: current, result: made } };
      }),
    );
    const change: MemoryChange = {
      turnId: options.turnId,
      scope: request.scope,
      ...(request.scope === "project" ? { root: options.workspace } : {}),
      action: request.action,
      text: result.recorded,
      ...(result.previous !== undefined ? { previous: result.previous } : {}),
      before,
      after: result.after,
      at: now(),
    };
    options.onChange(change);
    switch (request.action) {
      case "add":
        return `Ricordo salvato: ${result.recorded}`;
      case "update":
        return `Ricordo aggiornato: ${result.recorded}`;
      case "remove":
        return `Ricordo cancellato: ${result.recorded}`;
    }
  }
}

/** The chat with one more MemoryChange at the end of its list. */
export function appendMemoryChange(chat: ChatRecord, change: MemoryChange): ChatRecord {
  return { ...chat, memoryChanges: [...(chat.memoryChanges ?? []), change] };
}

// ---------------------------------------------------------------------------------------
// Undo

export function memoryChangesOfTurn(chat: Pick<ChatRecord, "memoryChanges">, turnId: string): MemoryChange[] {
  return (chat.memoryChanges ?? []).filter((change) => change.turnId === turnId);
}

function memoryFileKey(change: MemoryChange): string {
  return `${change.scope}\0${change.scope === "project" ? (change.root ?? "") : ""}`;
}

/**
 * Puts each file the turn changed back as it was before the turn's first change to it. A file
 * edited since asks `confirm` first. A refusal stops the undo: the result is null when nothing
 * was restored yet (as when the turn has nothing left to undo), else the record with only the
 * restored files' changes marked undone, so it matches the files and a later undo asks only
 * about the rest.
 */
export function undoMemoryChanges(
  backend: MemoryBackend,
  chat: ChatRecord,
  turnId: string,
  confirm: (question: string) => Promise<boolean> | boolean,
): Promise<ChatRecord | null> {
  return undoNow(backend, chat, turnId, confirm);
}

async function undoNow(
  backend: MemoryBackend,
  chat: ChatRecord,
  turnId: string,
  confirm: (question: string) => Promise<boolean> | boolean,
): Promise<ChatRecord | null> {
  const pending = memoryChangesOfTurn(chat, turnId).filter((change) => !change.undone);
  if (pending.length === 0) return null;

  const groups = new Map<string, { root: Root; first: MemoryChange; last: MemoryChange }>();
  for (const change of pending) {
    const root = change.scope === "project" ? (change.root ?? null) : null;
    const key = memoryFileKey(change);
    const group = groups.get(key);
    if (group) group.last = change;
    else groups.set(key, { root, first: change, last: change });
  }

  const restored = new Set<string>();
  groups: for (const [key, group] of groups) {
    // Written only over the text that was looked at: a newer one is looked at (and asked about) again.
    for (let round = 1; ; round++) {
      const { text: current, version } = await readMemoryVersion(backend, group.root);
      if (current !== group.last.after && !(await confirm(text.undoConflict))) break groups;
      if (await writeMemoryIf(backend, group.root, group.first.before, version)) break;
      if (round >= SWAP_ROUNDS) throw new MemoryError(messages.records.busy(MEMORY_FILE));
    }
    restored.add(key);
  }
  if (restored.size === 0) return null;

  return {
    ...chat,
    memoryChanges: (chat.memoryChanges ?? []).map((change) =>
      change.turnId === turnId && !change.undone && restored.has(memoryFileKey(change))
        ? { ...change, undone: true as const }
        : change,
    ),
  };
}
