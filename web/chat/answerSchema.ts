// The chat's answer schema: a name and a JSON Schema text, sent as the strict response format.
import { messages } from "../texts/index";
import type { JsonSchemaFormat } from "../provider/providerTypes";

export interface AnswerSchema {
  name: string;
  text: string;
}

export type SchemaCheck = { ok: true; schema: Record<string, unknown> } | { ok: false; error: string };

export const NEW_SCHEMA_NAME = "risposta";

export function newAnswerSchema(): AnswerSchema {
  return { name: NEW_SCHEMA_NAME, text: "" };
}

export function checkSchema(schema: AnswerSchema): SchemaCheck {
  if (!/^[A-Za-z0-9_-]{1,64}$/.test(schema.name)) return { ok: false, error: messages.schema.badName };
  let parsed: unknown;
  try {
    parsed = JSON.parse(schema.text);
  } catch (err) {
    return { ok: false, error: messages.schema.badJson(err instanceof Error ? err.message : String(err)) };
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) {
    return { ok: false, error: messages.schema.notObject };
  }
  return { ok: true, schema: parsed as Record<string, unknown> };
}

export function hasSchema(schema: AnswerSchema | undefined | null): schema is AnswerSchema {
  return !!schema && schema.text.trim() !== "";
}

/** The strict response format of a valid schema; throws the send-time text for an invalid one. */
export function schemaResponseFormat(schema: AnswerSchema): JsonSchemaFormat {
  const checked = checkSchema(schema);
  if (!checked.ok) throw new Error(messages.schema.invalidSend(checked.error));
  return { type: "json_schema", json_schema: { name: schema.name, schema: checked.schema, strict: true } };
}
