// Programs that run a command later or elsewhere: at and batch run their input as a shell
// script, crontab installs lines whose commands cron runs (and replaces the table it had),
// tmux and screen start commands in sessions of their own.

import { inputText, unreadable, destructive, type Input, type Started } from "./startedCommands";
import type { Word } from "./shellWords";

/** at, batch: the job is the input (a shell script), or the file of -f. */
export function atStarts(args: Word[], input: Input | undefined): Started[] {
  if (args.some((w) => !w.known)) return [unreadable];
  if (args.some((w) => /^-[a-zA-Z]*f/.test(w.text))) return [];
  const text = inputText(input);
  if (text === null) return [unreadable];
  return text === undefined ? [] : [{ kind: "script", text }];
}

/** crontab: -r removes the table; a file or input replaces it with commands cron runs. */
export function crontabStarts(args: Word[]): Started[] {
  const texts = args.map((w) => w.text);
  if (args.some((w) => !w.known)) return [unreadable];
  if (texts.some((w) => /^-[a-zA-Z]*r/.test(w))) return [destructive];
  if (texts.some((w) => /^-[a-zA-Z]*[le]/.test(w))) return [];
  return texts.length === 0 ? [] : [unreadable];
}

/** tmux's commands that start a command line, type keys into a shell or read commands from a file. */
const TMUX_RUNS = new Set(
  "new-session new new-window neww split-window splitw respawn-pane respawnp respawn-window respawnw run-shell run if-shell if pipe-pane pipep send-keys send source-file source".split(
    " ",
  ),
);

export function tmuxStarts(args: Word[]): Started[] {
  const runs = args.some((w) => !w.known || TMUX_RUNS.has(w.text.replace(/;$/, "")) || w.text === "-c");
  return runs ? [unreadable] : [];
}

/** screen: the command after its options runs in the new session; -X sends commands, -c and -s name files and shells. */
export function screenStarts(args: Word[]): Started[] {
  if (args.some((w) => !w.known || /^-(?:X|c|s)$/.test(w.text))) return [unreadable];
  return [{ kind: "wrapped", words: args }];
}
