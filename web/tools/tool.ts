// The shapes every tool shares: the definition the model sees, the entry that runs it,
// the result the turn loop records, and the argument helpers all tools use.
import type { ImageRef } from "../storage/records";

export type ParamSchema = {
  type: "string" | "number" | "boolean" | "array" | "object";
  description?: string;
  enum?: string[];
  items?: { type: "string" };
};

export interface ToolDefinition {
  type: "function";
  function: {
    name: string;
    description: string;
    parameters: { type: "object"; properties: Record<string, unknown>; required?: string[] } & Record<string, unknown>;
  };
}

export interface RunContext {
  signal?: AbortSignal;
  onProgress?: (text: string) => void;
}

export type ToolOutput = string | { text: string; images?: ImageRef[] };

/** The arguments as parsed from the model's JSON: any value, usually an object. */
export type ToolArgs = unknown;

export interface ToolEntry {
  definition: ToolDefinition;
  run(args: ToolArgs, context: RunContext): Promise<ToolOutput>;
}

export interface ToolResult {
  output: string;
  error: boolean;
  images?: ImageRef[];
}

export function makeToolSpec(
  name: string,
  description: string,
  properties: Record<string, ParamSchema>,
  required: string[] = [],
): ToolDefinition {
  return { type: "function", function: { name, description, parameters: { type: "object", properties, required } } };
}

function argOf(args: ToolArgs, name: string): unknown {
  return args !== null && typeof args === "object" && !Array.isArray(args)
    ? (args as Record<string, unknown>)[name]
    : undefined;
}

/** The argument when it is a text; else the fallback; else "Parametro «name» mancante". */
export function stringParam(args: ToolArgs, name: string, fallback?: string): string {
  const value = argOf(args, name);
  if (typeof value === "string") return value;
  if (fallback !== undefined) return fallback;
  throw new Error(`Parametro «${name}» mancante`);
}

/** The argument as a finite number (numeric texts convert), or undefined. */
export function numberParam(args: ToolArgs, name: string): number | undefined {
  const value = argOf(args, name);
  if (value === undefined || value === null) return undefined;
  if (typeof value !== "number" && typeof value !== "string") return undefined;
  if (typeof value === "string" && value.trim() === "") return undefined;
  const n = Number(value);
  return Number.isFinite(n) ? n : undefined;
}

/** The raw argument, for tools with parameters that are not texts or numbers. */
export function rawParam(args: ToolArgs, name: string): unknown {
  return argOf(args, name);
}

export const RESULT_LIMIT = 30_000;

export function truncateResult(text: string): string {
  if (text.length <= RESULT_LIMIT) return text;
  return `${text.slice(0, RESULT_LIMIT)}\n\n[… troncato, ${text.length - RESULT_LIMIT} caratteri omessi]`;
}
