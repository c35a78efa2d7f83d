// Package managers and environment runners that start a program named after their own words
// (npx, npm exec, pnpm dlx, uv run, poetry run, bundle exec, direnv exec, …) or replace the
// shell, editor or browser they start through an option (npm --script-shell, --editor, …).

import { programName } from "./optionWords";
import { scripts, unreadable, type Started } from "./startedCommands";
import type { Word } from "./shellWords";

/** The subcommands that run the program written after them, per runner. */
const RUN_SUBCOMMANDS: Record<string, readonly string[]> = {
  npm: ["exec", "x"],
  pnpm: ["exec", "dlx"],
  yarn: ["exec", "dlx"],
  bun: ["x"],
  uv: ["run"],
  poetry: ["run"],
  pipenv: ["run"],
  pdm: ["run"],
  hatch: ["run"],
  rye: ["run"],
  pixi: ["run"],
  conda: ["run"],
  mamba: ["run"],
  micromamba: ["run"],
  pipx: ["run"],
  bundle: ["exec"],
  direnv: ["exec"],
};

/** Runners whose every operand is the program and its arguments. */
const RUN_ALL = new Set(["npx", "bunx", "pnpx", "uvx"]);

const PACKAGE_MANAGERS = new Set(["npm", "pnpm", "yarn", "bun", "npx", "bunx", "pnpx"]);

const KNOWN_SHELLS = /^(?:\/(?:usr\/)?bin\/)?(?:sh|bash|dash)$/;
const KNOWN_TOOLS =
  /^(?:\/(?:usr\/)?bin\/)?(?:vi|vim|nano|emacs|code|git|less|more|man|xdg-open|firefox|chromium|sensible-browser|sensible-editor)$/;

/**
 * npm's options that name the program it runs in place of its own (every package script goes
 * to the script shell): a known one, or unreadable; its options that load code or
 * configuration are unreadable.
 */
function replacedPrograms(args: Word[]): Started[] {
  const out: Started[] = [];
  for (let i = 0; i < args.length; i++) {
    const m =
      /^--(script-shell|shell|editor|browser|viewer|git|node-options|userconfig|globalconfig|onload-script|init-module)(?:=([\s\S]*))?$/.exec(
        args[i].text,
      );
    if (!m) continue;
    const value = m[2] !== undefined ? { ...args[i], text: m[2] } : args[++i];
    const known = value?.known === true;
    if (m[1] === "script-shell" || m[1] === "shell") {
      if (!known || !KNOWN_SHELLS.test(value.text)) out.push(unreadable);
    } else if (["editor", "browser", "viewer", "git"].includes(m[1])) {
      if (!known || !KNOWN_TOOLS.test(value.text.split(/\s+/)[0])) out.push(unreadable);
    } else out.push(unreadable);
  }
  return out;
}

const isRunSubcommand = (word: string) => Object.values(RUN_SUBCOMMANDS).some((list) => list.includes(word));

/**
 * The subcommand: the first operand, where a word after an option without "=" may be that
 * option's value ("npm --prefix web exec …"), so such a word is passed over unless it is a
 * run subcommand itself.
 */
function subcommandAt(args: Word[]): number {
  for (let i = 0; i < args.length; i++) {
    const w = args[i].text;
    if (w.startsWith("-")) continue;
    const previous = args[i - 1]?.text ?? "";
    if (!args[i].known || !previous.startsWith("-") || previous.includes("=")) return i;
    if (isRunSubcommand(w) || w === "exec") return i;
  }
  return -1;
}

/** What a runner or package manager starts: the program after its run subcommand, its -c script, its replaced programs. */
export function runnerStarts(program: string, args: Word[]): Started[] {
  const name = programName(program).toLowerCase();
  const out: Started[] = PACKAGE_MANAGERS.has(name)
    ? [...replacedPrograms(args), ...scripts(args, ["-c"], ["call"])]
    : [];
  if (RUN_ALL.has(name)) return [...out, { kind: "wrapped", words: args }];
  const subcommands = Object.hasOwn(RUN_SUBCOMMANDS, name) ? RUN_SUBCOMMANDS[name] : undefined;
  if (subcommands === undefined) return out;
  const at = subcommandAt(args);
  if (at < 0) return out;
  if (!args[at].known) return [unreadable];
  if (subcommands.includes(args[at].text)) out.push({ kind: "wrapped", words: args.slice(at + 1) });
  // bun exec "…" runs its text with bun's own shell.
  if (name === "bun" && args[at].text === "exec") out.push(unreadable);
  return out;
}

/** Programs this module reads. */
export function isRunner(program: string): boolean {
  const name = programName(program).toLowerCase();
  return PACKAGE_MANAGERS.has(name) || RUN_ALL.has(name) || Object.hasOwn(RUN_SUBCOMMANDS, name);
}
