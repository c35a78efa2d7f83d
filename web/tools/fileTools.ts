// The five tools with which the model explores and changes the chat's work folder (the two that
// write are in fileWriteTools). Paths go to the facade unchanged: the native side keeps them
// inside the folder.
import type { BackendFacade, ListingPage, SearchHit, SearchResult } from "../backend/types";
import type { ConfirmFn } from "./approvals";
import { editFileTool, writeFileTool } from "./fileWriteTools";
import { seenPathKey, type SeenFiles } from "./seenFiles";
import { makeToolSpec, numberParam, stringParam, type ToolEntry } from "./tool";
import type { VerificationTracker } from "./verification";

export type FileBackend = Pick<
  BackendFacade,
  "desktop" | "listPage" | "read" | "readBytes" | "searchIn" | "write" | "writeIf"
>;

export interface FileChangeNotice {
  path: string;
  before: string | null;
  after: string;
}

export interface FileToolContext {
  backend: FileBackend;
  root: string;
  confirm: ConfirmFn;
  onChange?: (change: FileChangeNotice) => void;
  writeScope?: string[];
  seen: SeenFiles;
  unverified: VerificationTracker;
}

export { inWriteScope, normalizeAreaPath, replaceOnce } from "./fileWriteTools";

const LISTING_LIMIT = 30_000;
const READ_LIMIT = 30_000;
const SHOWN_HITS = 100;
const INCOMPLETE_NOTE = "\n\n[… elenco incompleto: restringi la ricerca con un testo più preciso, path o extension]";
const CUT_SEARCH_NOTE =
  "\n\n[… ricerca incompleta: la cartella ha troppe voci e non tutti i file sono stati cercati; restringi la ricerca con path]";

/** The notice of a listing that the native entry cap cut short after `count` entries. */
function cutListingNote(count: number): string {
  return `\n\n[… elenco interrotto dopo ${count} voci: la cartella ne ha di più, elenca una sottocartella con path]`;
}

function listingText({ entries, complete }: ListingPage, recursive: boolean): string {
  if (entries.length === 0) return "(cartella vuota)";
  const cut = complete ? "" : cutListingNote(entries.length);
  let shown = entries;
  if (recursive) {
    const parents = new Set(entries.map((e) => e.path.slice(0, Math.max(0, e.path.lastIndexOf("/")))));
    shown = entries.filter((e) => !e.isDir || !parents.has(e.path));
  }
  const lines: string[] = [];
  let total = 0;
  for (const entry of shown) {
    const line = entry.isDir ? `${entry.path}/` : `${entry.path} (${entry.size} B)`;
    if (total + line.length + 1 > LISTING_LIMIT) break;
    total += line.length + 1;
    lines.push(line);
  }
  const left = shown.length - lines.length;
  return lines.join("\n") + (left > 0 ? `\n\n[… altri ${left}: elenca una sottocartella con path]` : "") + cut;
}

function searchText({ hits, complete }: SearchResult, filterPath: string, extension: string): string {
  const kept = hits.filter((hit) => {
    const key = seenPathKey(hit.path);
    const inPath = filterPath === "" || key === filterPath || key.startsWith(`${filterPath}/`);
    return inPath && (extension === "" || key.endsWith(`.${extension}`));
  });
  const incomplete = kept.length > SHOWN_HITS || hits.length >= 5000;
  const note = (incomplete ? INCOMPLETE_NOTE : "") + (complete ? "" : CUT_SEARCH_NOTE);
  if (kept.length === 0) return `Nessun risultato.${note}`;
  const groups = new Map<string, SearchHit[]>();
  for (const hit of kept.slice(0, SHOWN_HITS)) {
    const group = groups.get(hit.path);
    if (group) group.push(hit);
    else groups.set(hit.path, [hit]);
  }
  const blocks = [...groups].map(([path, group]) =>
    group.length === 1
      ? `${path}:${group[0].line}: ${group[0].text}`
      : [path, ...group.map((hit) => `  ${hit.line}: ${hit.text}`)].join("\n"),
  );
  return blocks.join("\n") + note;
}

function listFilesTool({ backend, root }: FileToolContext): ToolEntry {
  return {
    definition: makeToolSpec("list_files", "Elenca file e cartelle.", {
      path: { type: "string", description: "Cartella (vuoto = radice)." },
      recursive: { type: "boolean", description: "Includi le sottocartelle." },
    }),
    async run(args) {
      const recursive = (args as { recursive?: unknown } | null)?.recursive === true;
      const listing = await backend.listPage(root, stringParam(args, "path", ""), recursive, "");
      return listingText(listing, recursive);
    },
  };
}

/** The lines from `first` while `limit` lines and the read limit last; one longer line alone is cut. */
function takeLines(lines: string[], first: number, limit: number): { taken: string[]; cut: boolean } {
  const taken: string[] = [];
  let total = 0;
  let cut = false;
  for (let i = first - 1; i < lines.length && taken.length < limit; i++) {
    const line = lines[i];
    if (total + line.length + 1 > READ_LIMIT + 1) {
      if (taken.length === 0) {
        taken.push(`${line.slice(0, READ_LIMIT)}\n[… riga troncata, ${line.length - READ_LIMIT} caratteri omessi]`);
        cut = true;
      }
      break;
    }
    total += line.length + 1;
    taken.push(line);
  }
  return { taken, cut };
}

function readFileTool({ backend, root, seen }: FileToolContext): ToolEntry {
  return {
    definition: makeToolSpec(
      "read_file",
      "Legge un file di testo, anche solo in parte.",
      {
        path: { type: "string" },
        start_line: { type: "number", description: "Prima riga (predefinito 1)." },
        max_lines: { type: "number" },
      },
      ["path"],
    ),
    async run(args) {
      const path = stringParam(args, "path");
      const text = await backend.read(root, path);
      if (text === null) throw new Error(`File non trovato: ${path}`);
      const lines = text.split("\n");
      const first = Math.max(1, Math.trunc(numberParam(args, "start_line") ?? 1));
      if (first > lines.length) throw new Error(`Il file ha ${lines.length} righe: la riga ${first} non esiste.`);
      const maxLines = numberParam(args, "max_lines");
      const limit = maxLines !== undefined && maxLines >= 1 ? Math.trunc(maxLines) : Infinity;
      const { taken, cut } = takeLines(lines, first, limit);
      const last = first - 1 + taken.length;
      if (!cut) seen.read(path, text, first, taken.length);
      const more =
        last < lines.length
          ? `\n\n[… righe ${first}-${last} di ${lines.length}: per continuare usa start_line ${last + 1}]`
          : "";
      return taken.join("\n") + more;
    },
  };
}

function searchFilesTool({ backend, root }: FileToolContext): ToolEntry {
  return {
    definition: makeToolSpec(
      "search_files",
      "Cerca un testo nei file, senza distinguere maiuscole.",
      {
        query: { type: "string", description: "Testo semplice, non un'espressione regolare." },
        path: { type: "string", description: "Facoltativo: cerca solo in questa cartella o file." },
        extension: { type: "string", description: "Facoltativo: solo i file con questa estensione." },
      },
      ["query"],
    ),
    async run(args) {
      const query = stringParam(args, "query");
      const path = stringParam(args, "path", "");
      const filterPath = seenPathKey(path);
      const extension = stringParam(args, "extension", "")
        .trim()
        .replace(/^[*.]+/, "")
        .toLowerCase();
      const limit = filterPath !== "" || extension !== "" ? 5000 : 101;
      // The native search looks only below the named folder, so a folder that lies past the
      // root's listing cap is still searched; a path it refuses falls back to the whole root,
      // whose hits the filter then keeps or drops as before.
      const found = await backend
        .searchIn(root, path.replace(/\\/g, "/"), query, limit)
        .catch(() => backend.searchIn(root, "", query, limit));
      return searchText(found, filterPath, extension);
    },
  };
}

export function createFileTools(ctx: FileToolContext): ToolEntry[] {
  return [listFilesTool(ctx), readFileTool(ctx), searchFilesTool(ctx), writeFileTool(ctx), editFileTool(ctx)];
}
