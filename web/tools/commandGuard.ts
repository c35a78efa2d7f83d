// The verdict on a command line, judged on the commands the shell would run (commandJudging.ts):
// every simple command anywhere in the line, and everything those commands start. What cannot
// be read counts as destructive: it is always asked.

import { judgeLineScript } from "./commandJudging";
import { firstWordAsWritten } from "./firstWord";
import { loadShellSyntax, type ShellSyntax } from "./shellSyntax";
import { allowedWords } from "./simpleCommands";

export { firstWordAsWritten };

export interface CommandVerdict {
  /** Asked in every mode: destructive by the rules, or not readable. */
  destructive: boolean;
  /** Part of `destructive`: the line holds something the guard cannot read. */
  unreadable: boolean;
  /** Nothing in it starts another program or writes a file: its first word may be allowed for the session. */
  simple: boolean;
  /** The programs the line starts by name, as far as it was read (wrapped and nested commands included). */
  programs?: string[];
}

export interface CommandGuard {
  judge(line: string): CommandVerdict;
}

/** The guard used while no parser could be loaded: nothing is safe, nothing is simple. */
export const unreadableGuard: CommandGuard = {
  judge: () => ({ destructive: true, unreadable: true, simple: false }),
};

// The verdict on one command line.
function judgeLine(shell: ShellSyntax, line: string): CommandVerdict {
  const result = judgeLineScript(shell, line);
  const destructive = result.destructive || result.unreadable;
  const single = result.single;
  const simple =
    !destructive &&
    single !== undefined &&
    !single.assigns &&
    !single.redirects &&
    single.words.every((w) => w.known) &&
    firstWordAsWritten(line) === single.words[0]?.text &&
    allowedWords(single.words.map((w) => w.text));
  return { destructive, unreadable: result.unreadable, simple, programs: result.programs };
}

// The judge of command lines over the Bash grammar.
export function createCommandGuard(syntax: ShellSyntax): CommandGuard {
  return { judge: (line) => judgeLine(syntax, line) };
}

/** Loads the parser; a guard that asks for everything when it cannot be loaded. */
export async function loadCommandGuard(): Promise<CommandGuard> {
  try {
    return createCommandGuard(await loadShellSyntax());
  } catch {
    return unreadableGuard;
  }
}
