// The knowledge passages of a turn as the block appended to the user's message.
import type { KnowledgeSource } from "../storage/records";

export function knowledgeSection(sources: readonly KnowledgeSource[]): string {
  if (sources.length === 0) return "";
  return [
    "## Fonti dalla knowledge",
    "Usa queste fonti quando sono pertinenti e citale con il loro numero tra parentesi quadre, ad esempio [1]. Se le fonti non contengono la risposta, dillo.",
    "",
    sources.map((s) => `[${s.n}] ${s.docName} (parte ${s.chunk + 1})\n${s.text}`).join("\n\n---\n\n"),
  ].join("\n");
}
