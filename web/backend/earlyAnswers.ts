// Calls asked before the code that wants their answers has loaded. The page's entry starts the
// first screen's reads at once, so the shell answers them while the rest of the page's code is
// still loading; the first identical call (same command, same arguments) is handed the answer
// already on its way, once. Every other call, and every later one, goes to the shell as before.
import type { CommandName } from "./bridgeSurface";
import type { ShellTransport } from "./desktop";

export interface EarlyCall {
  command: CommandName;
  args: Record<string, unknown>;
}

export interface EarlyAnswers {
  /** Asks the shell now; each answer waits for its first identical call. */
  ask(calls: readonly EarlyCall[]): void;
  /** Drops the answers nobody has taken (start-up is over: nothing will). */
  forget(): void;
  /** The transport that hands out the early answers. */
  readonly transport: ShellTransport;
}

// Commands that change nothing an early read reads. Any other call (a write, a run, a server
// started or stopped) drops the answers not yet taken: none may be older than a change the
// page itself made.
const CHANGES_NOTHING_READ: ReadonlySet<string> = new Set<CommandName>([
  "fs_list",
  "fs_read",
  "fs_read_bytes",
  "fs_search",
  "live_list",
  "data_dir",
  "find_agents_md",
  "keep_awake",
  "set_close_to_tray",
  "update_configured",
  "update_manifest_override",
  "telegram_api_base",
  "cli_job",
]);

/** The call's identity: its command and its arguments as the shell receives them, keys in order. */
function callKey(command: string, args: Record<string, unknown>): string {
  const sorted = Object.fromEntries(Object.entries(args).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
  return `${command} ${JSON.stringify(sorted)}`;
}

export function createEarlyAnswers(shell: ShellTransport): EarlyAnswers {
  const waiting = new Map<string, Promise<unknown>>();

  const invoke = <T>(command: CommandName, args: Record<string, unknown>): Promise<T> => {
    const key = callKey(command, args);
    const early = waiting.get(key);
    if (early) {
      waiting.delete(key);
      return early as Promise<T>;
    }
    if (!CHANGES_NOTHING_READ.has(command)) waiting.clear();
    return shell.invoke<T>(command, args);
  };

  return {
    ask(calls) {
      for (const { command, args } of calls) {
        const key = callKey(command, args);
        if (waiting.has(key)) continue;
        const answer = shell.invoke(command, args);
        // A failure is seen by the call that takes the answer, not reported as unhandled before.
        answer.catch(() => undefined);
        waiting.set(key, answer);
      }
    },
    forget: () => waiting.clear(),
    transport: {
      ...shell,
      invoke,
      invokeRaw: (command, bytes, headers) => {
        // Every raw command writes.
        waiting.clear();
        return shell.invokeRaw(command, bytes, headers);
      },
    },
  };
}
