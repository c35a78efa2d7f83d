// What a program starts or does beyond its own words, as the readers of its options, scripts
// and input say it (commandOptions.ts and the readers it asks): the command guard judges each
// with the same rules as a command line.

import { longPrefix } from "./optionWords";
import type { Word } from "./shellWords";

/** The standard input of a command: a literal text, or a pipe whose text the guard may know. */
export interface Input {
  /** A here-document, here-string, or the literal output of the pipeline's earlier stage. */
  text?: Word;
  /** The input comes from an earlier stage of a pipeline. */
  piped: boolean;
  /** The input is a file ("< file"): read like a script file the program is given. */
  file?: boolean;
}

export type Started =
  /**
   * A command line run by a shell; `split` when the program splits it into words itself,
   * without a shell; `many` when it runs once for each of many names it finds (find -exec);
   * `input` what the command line reads.
   */
  | { kind: "script"; text: Word; split?: boolean; many?: boolean; input?: Input }
  /** A program and its arguments; `many` as above. */
  | { kind: "words"; words: Word[]; many?: boolean }
  /** A program and its arguments after a runner's own options and operands (npm exec, uv run). */
  | { kind: "wrapped"; words: Word[] }
  /** Code in an interpreter's language (python, …), judged by that language's rules. */
  | { kind: "code"; language: string; text: Word }
  /** Something that runs or loads code the guard cannot read. */
  | { kind: "unreadable" }
  /** Deletes or replaces data by itself. */
  | { kind: "destructive" };

export const unreadable: Started = { kind: "unreadable" };
export const destructive: Started = { kind: "destructive" };

/** A word that stands for what is missing: an option's value past the end of the line. */
export const MISSING: Word = { text: "", known: false, risky: true };

/** The input's text when it can be read: none, the text, or null when it comes from where the guard cannot see. */
export function inputText(input: Input | undefined): Word | undefined | null {
  if (input === undefined) return undefined;
  if (input.text !== undefined) return input.text.known ? input.text : null;
  return input.piped ? null : undefined;
}

/** The value of "-x VALUE", "-xVALUE", "--name=VALUE" or "--name VALUE" at `args[i]`, when it is that option. */
export function optionValue(args: Word[], i: number, short: string[], long: string[]): Word | undefined | null {
  const w = args[i].text;
  for (const s of short) {
    // The letter may close a bundle of flags ("-qc CMD") or carry its value ("-cCMD").
    const at = /^-[A-Za-z]*$/.test(w) || !w.startsWith("--") ? w.indexOf(s.slice(1), 1) : -1;
    if (w.startsWith("-") && !w.startsWith("--") && at > 0 && /^-[A-Za-z]*$/.test(w.slice(0, at))) {
      const rest = w.slice(at + s.length - 1);
      return rest === "" ? (args[i + 1] ?? MISSING) : { ...args[i], text: rest };
    }
  }
  if (long.length > 0 && longPrefix(w, long, 3)) {
    const eq = w.indexOf("=");
    if (eq >= 0) return { ...args[i], text: w.slice(eq + 1) };
    return args[i + 1] ?? MISSING;
  }
  return null;
}

/** The command lines given in these options, each run by a shell. */
export function scripts(args: Word[], short: string[], long: string[]): Started[] {
  const out: Started[] = [];
  for (let i = 0; i < args.length; i++) {
    const v = optionValue(args, i, short, long);
    if (v === null) continue;
    if (v === undefined || !v.known) out.push(unreadable);
    else out.push({ kind: "script", text: v });
  }
  return out;
}

/** A literal word split at blanks, as a program that runs it without a shell does. */
export function splitWords(word: Word): Word[] {
  return word.text
    .split(/\s+/)
    .filter((t) => t !== "")
    .map((text) => ({ text, known: true, risky: false }));
}
