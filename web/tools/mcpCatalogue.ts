// When the MCP tools' specifications would crowd the request, two general tools take their
// place: find_tools shows a one-line catalogue and returns schemas, call_tool runs by name.
import { makeToolSpec, rawParam, stringParam, type ToolEntry, type ToolDefinition } from "./tool";

/** Above this many characters of JSON, the MCP definitions are replaced by the catalogue tools. */
export const CATALOGUE_THRESHOLD = 16_000;

export function catalogueLines(definitions: ToolDefinition[]): string {
  return definitions
    .map((definition) => {
      const description = definition.function.description.replace(/^\[MCP [^\]]*\] /, "").replace(/\s+/g, " ");
      return `${definition.function.name}: ${description.slice(0, 70)}`;
    })
    .join("\n");
}

export function catalogueTools(entries: ToolEntry[]): ToolEntry[] {
  const lookup = (name: string): ToolEntry => {
    const found = entries.find((entry) => entry.definition.function.name === name.trim());
    if (!found) throw new Error(`Strumento sconosciuto: ${name}. Usa un nome del catalogo di find_tools.`);
    return found;
  };

  const findTools: ToolEntry = {
    definition: makeToolSpec(
      "find_tools",
      "Restituisce gli schemi degli strumenti indicati, da usare con call_tool. Catalogo:\n" +
        catalogueLines(entries.map((entry) => entry.definition)),
      {
        names: {
          type: "array",
          items: { type: "string" },
          description: "Nomi dal catalogo, tutti quelli che servono.",
        },
      },
      ["names"],
    ),
    async run(args) {
      const value = rawParam(args, "names");
      const names = (Array.isArray(value) ? value : [value]).filter((n): n is string => typeof n === "string");
      if (names.length === 0) throw new Error("Parametro «names» mancante");
      return names.map((name) => JSON.stringify(lookup(name).definition.function)).join("\n");
    },
  };

  const callTool: ToolEntry = {
    definition: makeToolSpec(
      "call_tool",
      "Esegue uno strumento del catalogo di find_tools, dopo averne letto lo schema.",
      { name: { type: "string" }, args: { type: "object", description: "Argomenti secondo lo schema." } },
      ["name"],
    ),
    async run(args, context) {
      const entry = lookup(stringParam(args, "name"));
      const raw = rawParam(args, "args");
      let value: unknown = raw === undefined ? {} : raw;
      if (typeof raw === "string") value = JSON.parse(raw.trim() === "" ? "{}" : raw);
      if (value === null || typeof value !== "object" || Array.isArray(value)) {
        throw new Error("«args» deve essere un oggetto JSON");
      }
      return entry.run(value, context);
    },
  };

  return [findTools, callTool];
}
