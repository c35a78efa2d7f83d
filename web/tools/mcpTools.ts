// The tools of the ready MCP servers as entries of a turn's catalogue: names the model's API
// accepts, schemas without noise, an approval before every call, and long answers kept in the
// turn's result store so the model reads them on demand.
import type { ImageRef } from "../storage/records";
import type { ConfirmFn } from "./approvals";
import type { McpManager, McpTool } from "../mcp/mcpClient";
import { compactJson } from "../mcp/mcpResult";
import type { ResultStore } from "./resultStore";
import { RESULT_LIMIT, type ToolEntry, type ToolDefinition } from "./tool";
import type { ToolBoxOptions } from "./toolbox";

export type BuildMcpTools = NonNullable<ToolBoxOptions["buildMcpTools"]>;

const NAME_LIMIT = 64;
const DESCRIPTION_LIMIT = 1_024;
const REFUSED = "L'utente ha rifiutato la chiamata allo strumento.";

/** Each UTF-16 code unit outside A–Z, a–z, 0–9, "_" and "-" becomes "_". */
function cleanName(text: string): string {
  return text.replace(/[^A-Za-z0-9_-]/g, "_");
}

/** FNV-1a over the code points of server, NUL, tool, NUL and n, in base 36. */
function nameHash(server: string, tool: string, n: number): string {
  let hash = 2166136261;
  for (const char of `${server}\0${tool}\0${n}`) {
    hash = Math.imul(hash ^ char.codePointAt(0)!, 16777619) >>> 0;
  }
  return hash.toString(36);
}

function baseName(server: string, tool: string): string {
  return `mcp__${cleanName(server)}__${cleanName(tool)}`;
}

function hashedName(server: string, tool: string, n: number): string {
  const suffix = `_${nameHash(server, tool, n)}`;
  return baseName(server, tool).slice(0, NAME_LIMIT - suffix.length) + suffix;
}

export function mcpToolName(server: string, tool: string): string {
  const base = baseName(server, tool);
  return base.length <= NAME_LIMIT ? base : hashedName(server, tool, 0);
}

/** One name per pair, all different: every member of a clash takes a hashed name. */
export function mcpToolNames(pairs: { server: string; tool: string }[]): string[] {
  const first = pairs.map((pair) => mcpToolName(pair.server, pair.tool));
  const counts = new Map<string, number>();
  for (const name of first) counts.set(name, (counts.get(name) ?? 0) + 1);
  const taken = new Set(first.filter((name) => counts.get(name) === 1));
  return pairs.map((pair, i) => {
    if (counts.get(first[i]) === 1) return first[i];
    let n = 0;
    let name = hashedName(pair.server, pair.tool, n);
    while (taken.has(name)) name = hashedName(pair.server, pair.tool, ++n);
    taken.add(name);
    return name;
  });
}

const KEPT_AS_IS = new Set(["enum", "const", "default", "examples"]);
const NAME_MAPS = new Set(["properties", "$defs", "definitions", "patternProperties"]);

/** Sets a key as an own property, also "__proto__". */
function define(target: Record<string, unknown>, key: string, value: unknown): void {
  Object.defineProperty(target, key, { value, enumerable: true, writable: true, configurable: true });
}

/** The schema without "$schema" and text "title" keys, except where keys are property names. */
export function cleanSchema(value: unknown, inNames = false): unknown {
  if (Array.isArray(value)) return value.map((item) => cleanSchema(item));
  if (value === null || typeof value !== "object") return value;
  const out: Record<string, unknown> = {};
  for (const [key, item] of Object.entries(value)) {
    if (inNames) {
      define(out, key, cleanSchema(item));
      continue;
    }
    if (key === "$schema" || (key === "title" && typeof item === "string")) continue;
    define(out, key, KEPT_AS_IS.has(key) ? item : cleanSchema(item, NAME_MAPS.has(key)));
  }
  return out;
}

/** The first `limit` UTF-16 units, without leaving half of a surrogate pair at the end. */
function cut(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const code = text.charCodeAt(limit - 1);
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? limit - 1 : limit);
}

function toolDefinition(name: string, server: string, tool: McpTool): ToolDefinition {
  const about = typeof tool.description === "string" && tool.description !== "" ? tool.description : tool.name;
  const schema = tool.inputSchema;
  const parameters =
    schema !== null && typeof schema === "object" && !Array.isArray(schema)
      ? (cleanSchema(schema) as ToolDefinition["function"]["parameters"])
      : { type: "object" as const, properties: {} };
  return {
    type: "function",
    function: { name, description: cut(`[MCP ${server}] ${about}`, DESCRIPTION_LIMIT), parameters },
  };
}

/** The MCP tools' entries builder that the toolbox takes, bound to the page's manager. */
export function mcpToolBuilder(manager: Pick<McpManager, "ready" | "call">): BuildMcpTools {
  return (servers: string[], store: ResultStore, confirm: ConfirmFn, saveToolImage?: ToolBoxOptions["saveToolImage"]) =>
    buildMcpTools(manager, servers, store, confirm, saveToolImage);
}

export function buildMcpTools(
  manager: Pick<McpManager, "ready" | "call">,
  servers: string[],
  store: ResultStore,
  confirm: ConfirmFn,
  saveToolImage?: ToolBoxOptions["saveToolImage"],
): ToolEntry[] {
  // A pair listed again keeps its first place and takes the later tool object.
  const pairs = new Map<string, { server: string; tool: McpTool }>();
  for (const state of manager.ready(servers)) {
    for (const tool of state.tools) pairs.set(`${state.name}\0${tool.name}`, { server: state.name, tool });
  }
  const list = [...pairs.values()];
  const names = mcpToolNames(list.map(({ server, tool }) => ({ server, tool: tool.name })));

  return list.map(({ server, tool }, i) => ({
    definition: toolDefinition(names[i], server, tool),
    async run(args, context) {
      if (!(await confirm({ kind: "mcp", server, tool: tool.name, args }))) return REFUSED;
      const result = await manager.call(server, tool.name, args, context.signal);
      if (result.isError) throw new Error(result.text);
      const images: ImageRef[] = [];
      for (const image of saveToolImage ? (result.images ?? []) : []) {
        try {
          images.push(await saveToolImage!(tool.name, image));
        } catch {
          // An image that cannot be stored is left out; the text still says it was there.
        }
      }
      const text = store.keep(compactJson(result.text), RESULT_LIMIT);
      return images.length > 0 ? { text, images } : { text };
    },
  }));
}
