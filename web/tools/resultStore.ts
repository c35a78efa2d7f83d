// Long tool answers stay in the page for the turn; the model gets the head and reads the
// rest on demand with read_result.
import { makeToolSpec, numberParam, stringParam, type ToolEntry } from "./tool";

export class ResultStore {
  readonly items = new Map<number, string>();
  next = 1000 + Math.floor(Math.random() * 1_000_000_000);

  keep(text: string, limit: number): string {
    if (text.length <= limit) return text;
    const id = this.next++;
    this.items.set(id, text);
    return `${text.slice(0, limit)}\n\n[… ${limit} di ${text.length} caratteri. Per il resto: read_result con id ${id} e query (testo da cercare) oppure offset ${limit}]`;
  }

  read(id: number, query: string, offset: number, budget: number): string {
    const text = this.items.get(id);
    if (text === undefined) throw new Error("Risultato non più disponibile: ripeti la chiamata che l'ha prodotto.");
    if (query === "") {
      const end = Math.min(text.length, offset + budget);
      const more = end < text.length ? `\n\n[… fino a ${end} di ${text.length}: continua con offset ${end}]` : "";
      return text.slice(offset, end) + more;
    }
    const haystack = text.toLowerCase();
    const needle = query.toLowerCase();
    const parts: string[] = [];
    let total = 0;
    let windowEnd = 0;
    let at = haystack.indexOf(needle);
    while (at >= 0 && total < budget) {
      const start = Math.max(windowEnd, at - 300, 0);
      windowEnd = Math.min(text.length, at + 700);
      const part = `[${start}] ${text.slice(start, windowEnd)}`;
      parts.push(part);
      total += part.length;
      at = haystack.indexOf(needle, Math.max(at + needle.length, windowEnd));
    }
    if (parts.length === 0) return "Nessun risultato.";
    return parts.join("\n…\n") + (at >= 0 ? "\n\n[… altre corrispondenze: usa una query più precisa]" : "");
  }
}

export function readResultTool(store: ResultStore): ToolEntry {
  return {
    definition: makeToolSpec(
      "read_result",
      "Legge il resto di un risultato troncato, o le parti che contengono un testo.",
      { id: { type: "number" }, query: { type: "string" }, offset: { type: "number" } },
      ["id"],
    ),
    async run(args) {
      const offset = Math.max(0, Math.trunc(numberParam(args, "offset") ?? 0));
      return store.read(numberParam(args, "id") ?? 0, stringParam(args, "query", "").trim(), offset, 30_000);
    },
  };
}
