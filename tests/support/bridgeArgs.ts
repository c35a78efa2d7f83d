// The native argument reader (Args) as the bridge's declaration describes it: which arguments a
// command requires, of which kind, and the refusal a call gets otherwise, worded as the shell
// words it. The Node test bridge refuses with it; the contract test shows the two agree.
import surface from "../../web/backend/bridgeSurface.json";
import type { CommandName, ShellOperation } from "../../web/backend/bridgeSurface";

export type ArgKind = "text" | "text?" | "boolean" | "u64" | "u64?" | "usize" | "i32" | "texts" | "textMap";

export interface Declared {
  mode?: string;
  raw?: boolean;
  args: Record<string, ArgKind>;
}

export const COMMANDS = surface.commands as Record<CommandName, Declared>;
export const SHELL_OPERATIONS = surface.shell as Record<ShellOperation, Declared>;

export function declaredCommand(name: string): Declared | undefined {
  return Object.hasOwn(COMMANDS, name) ? COMMANDS[name as CommandName] : undefined;
}

export function declaredOperation(name: string): Declared | undefined {
  return Object.hasOwn(SHELL_OPERATIONS, name) ? SHELL_OPERATIONS[name as ShellOperation] : undefined;
}

/** The shell's rejection of a name no command matches. */
export function commandNotFound(name: string): string {
  return name.length > 100 ? `Command ${name.slice(0, 100)}… not found` : `Command ${name} not found`;
}

const QUOTED_CHARS = 200;

function quoted(text: string): string {
  const chars = [...text];
  if (chars.length <= QUOTED_CHARS) return JSON.stringify(text);
  const cut = JSON.stringify(chars.slice(0, QUOTED_CHARS).join(""));
  return `${cut.slice(0, -1)}…"`;
}

function typeName(value: unknown): string {
  if (value === null) return "null";
  if (typeof value === "boolean") return `boolean \`${value}\``;
  if (typeof value === "string") return `string ${quoted(value)}`;
  if (typeof value === "number")
    return Number.isInteger(value) ? `integer \`${value}\`` : `floating point \`${value}\``;
  if (Array.isArray(value)) return "a sequence";
  if (typeof value === "object") return "a map";
  return "a value";
}

const EXPECTED: Record<ArgKind, string> = {
  text: "a string",
  "text?": "a string",
  boolean: "a boolean",
  u64: "u64",
  "u64?": "u64",
  usize: "u64",
  i32: "i32",
  texts: "a sequence",
  textMap: "a map",
};

/** Why one value does not fit its kind, or null when it does. */
function misfit(kind: ArgKind, value: unknown): string | null {
  const wrongType = (v: unknown, what: string) => `invalid type: ${typeName(v)}, expected ${what}`;
  switch (kind) {
    case "text":
    case "text?":
      return typeof value === "string" ? null : wrongType(value, EXPECTED[kind]);
    case "boolean":
      return typeof value === "boolean" ? null : wrongType(value, EXPECTED[kind]);
    case "u64":
    case "u64?":
    case "usize":
      if (typeof value !== "number" || !Number.isInteger(value)) return wrongType(value, "u64");
      return value < 0 ? `invalid value: integer \`${value}\`, expected u64` : null;
    case "i32":
      if (typeof value !== "number" || !Number.isInteger(value)) return wrongType(value, "i32");
      return value < -(2 ** 31) || value > 2 ** 31 - 1 ? `invalid value: integer \`${value}\`, expected i32` : null;
    case "texts":
      if (!Array.isArray(value)) return wrongType(value, "a sequence");
      for (const item of value) if (typeof item !== "string") return wrongType(item, "a string");
      return null;
    case "textMap":
      if (typeof value !== "object" || value === null || Array.isArray(value)) return wrongType(value, "a map");
      for (const item of Object.values(value)) if (typeof item !== "string") return wrongType(item, "a string");
      return null;
  }
}

/**
 * The refusal of a JSON call's arguments, or null when the command would read them all. Keys
 * are read in the order the declaration lists them (the order its body reads them); keys it
 * does not declare are ignored, as natively.
 */
export function refuseArgs(name: string, declared: Declared, args: Record<string, unknown>): string | null {
  for (const [key, kind] of Object.entries(declared.args)) {
    const present = Object.hasOwn(args, key);
    if (kind.endsWith("?") && (!present || args[key] === null)) continue;
    const why = present ? misfit(kind, args[key]) : `command ${name} missing required key ${key}`;
    if (why !== null) return `invalid args \`${key}\` for command \`${name}\`: ${why}`;
  }
  return null;
}
