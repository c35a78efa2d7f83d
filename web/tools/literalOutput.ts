// The text a literal echo or printf writes, as bash's builtins write it: what a pipeline hands the
// program after it (`printf '!ls\nq\n' | ed`), so that program's input is read as its own code.
// Anything else, or an echo or printf whose output cannot be known here, gives no text.

import { ansiCText, type Word } from "./shellWords";

function echoOutput(args: string[]): string | undefined {
  let newline = true;
  let escapes = false;
  let k = 0;
  for (; k < args.length && /^-[neE]+$/.test(args[k]); k++) {
    for (const c of args[k].slice(1)) {
      if (c === "n") newline = false;
      else escapes = c === "e";
    }
  }
  const text = args.slice(k).join(" ");
  if (!escapes) return newline ? `${text}\n` : text;
  // \0NNN is octal in echo (not in $'…'); \c ends the output.
  if (text.includes("\\0")) return undefined;
  const cut = text.indexOf("\\c");
  if (cut >= 0) return ansiCText(text.slice(0, cut));
  return ansiCText(text) + (newline ? "\n" : "");
}

/** One conversion of printf: the text it writes for the value, or undefined. */
function converted(kind: string, value: string | undefined): string | undefined {
  if (kind === "%") return "%";
  const v = value ?? "";
  if (kind === "s") return v;
  if (kind === "b") return v.includes("\\c") || v.includes("\\0") ? undefined : ansiCText(v);
  if (/^-?\d+$/.test(v)) return v;
  return v === "" ? "0" : undefined;
}

/** printf FORMAT ARGS…: %s, %b, %d, %i and %% are filled in; the format is used again while arguments remain. */
function printfOutput(args: string[]): string | undefined {
  const start = args[0] === "--" ? 1 : 0;
  const format = args[start];
  if (format === undefined || format.startsWith("-") || format.includes("\\c")) return undefined;
  const values = args.slice(start + 1);
  // The format's own text (its escapes decoded) between its conversions.
  const pieces = format.split(/(%[%sbdi]?)/);
  let out = "";
  let used = 0;
  do {
    for (const [i, piece] of pieces.entries()) {
      if (i % 2 === 0) {
        out += ansiCText(piece);
        continue;
      }
      if (piece === "%") return undefined;
      const kind = piece[1];
      const text = converted(kind, kind === "%" ? undefined : values[used++]);
      if (text === undefined) return undefined;
      out += text;
    }
  } while (used > 0 && used < values.length);
  return out;
}

/** The output of a literal `echo …` or `printf …`, or undefined. */
export function literalOutput(words: readonly Word[]): Word | undefined {
  if (words.length === 0 || words.some((w) => !w.known)) return undefined;
  const [program, ...args] = words.map((w) => w.text);
  const text = program === "echo" ? echoOutput(args) : program === "printf" ? printfOutput(args) : undefined;
  return text === undefined ? undefined : { text, known: true, risky: false };
}
