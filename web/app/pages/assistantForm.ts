// What the Assistants page computes: new and duplicated records, the card summary, the count
// of advanced choices and the record a save writes.
import { newId } from "../../storage/dataJson";
import { messages } from "../../texts/index";
import type { AssistantRecord } from "../../storage/records";

export function newAssistantRecord(now: number, makeId: () => string = newId): AssistantRecord {
  return { id: makeId(), name: "", systemPrompt: "", skills: [], mcpServers: [], createdAt: now, updatedAt: now };
}

/** A deep copy, so the form never changes the listed record. */
export function copyAssistant(record: AssistantRecord): AssistantRecord {
  return structuredClone(record);
}

/** The unsaved copy that "Duplica" opens: a new id, " (copia)" after the name, created now. */
export function duplicateAssistant(
  record: AssistantRecord,
  now: number,
  makeId: () => string = newId,
): AssistantRecord {
  return { ...copyAssistant(record), id: makeId(), name: record.name + messages.assistants.copySuffix, createdAt: now };
}

/** The trimmed description, else the trimmed system prompt, else "—". */
export function assistantSummary(record: AssistantRecord): string {
  return record.description?.trim() || record.systemPrompt.trim() || "—";
}

/** The draft with a new description; an emptied field removes the key. */
export function withDescription(record: AssistantRecord, text: string): AssistantRecord {
  const next = { ...record };
  if (text === "") delete next.description;
  else next.description = text;
  return next;
}

export type AssistantSave = { ok: true; record: AssistantRecord } | { ok: false; error: string };

/** The record to write: name and description trimmed, an empty description removed, updated now. */
export function prepareAssistantSave(draft: AssistantRecord, now: number): AssistantSave {
  const name = draft.name.trim();
  if (name === "") return { ok: false, error: messages.assistants.nameRequired };
  const record = withDescription({ ...draft, name, updatedAt: now }, draft.description?.trim() ?? "");
  return { ok: true, record };
}
