// The bridge's contract on both of its sides: the Node test bridge (the Node facade behind the
// shell's transport, tests/support/node-bridge.ts) and the real shell under a private X server.
// Every declared command and shell operation is called the same way on each, with an argument
// left out or of the wrong kind, with a key neither declares, and (the file commands, which the
// Node facade carries out) with valid arguments on a data folder of its own; the two answer
// alike. The raw-body commands carry their arguments as headers and are left to bridge.e2e.ts.
import { rmSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { COMMANDS, SHELL_OPERATIONS, type ArgKind, type Declared } from "../support/bridgeArgs";
import { createNodeFacade, type NodeFacade } from "../support/node-facade";
import { nodeShellTransport } from "../support/node-bridge";
import { startRemoteShell, type Outcome, type RemoteShell } from "../support/remoteShell";

type Args = Record<string, unknown>;

interface Call {
  label: string;
  shell?: boolean;
  name: string;
  args: Args;
}

/** What each side answers to the calls, in order. */
interface Side {
  call(name: string, args: Args): Promise<Outcome>;
  shellCall(name: string, args: Args): Promise<Outcome>;
}

const VALID: Record<ArgKind, unknown> = {
  text: "x",
  "text?": null,
  boolean: false,
  u64: 1,
  "u64?": null,
  usize: 1,
  i32: 0,
  texts: [],
  textMap: {},
};

const WRONG: Record<ArgKind, unknown> = {
  text: 5,
  "text?": true,
  boolean: "x",
  u64: -1,
  "u64?": 1.5,
  usize: 1.5,
  i32: 2 ** 31,
  texts: ["a", 1],
  textMap: { a: null },
};

/** Each argument left out in turn (when required) and of the wrong kind, the others valid. */
function argumentCalls(name: string, declared: Declared, shell: boolean): Call[] {
  const entries = Object.entries(declared.args);
  const valid = Object.fromEntries(entries.map(([key, kind]) => [key, VALID[kind]]));
  const calls: Call[] = [];
  for (const [key, kind] of entries) {
    if (!kind.endsWith("?")) {
      const rest = { ...valid };
      delete rest[key];
      calls.push({ label: `${name} without ${key}`, shell, name, args: rest });
    }
    calls.push({ label: `${name} with ${key} of the wrong kind`, shell, name, args: { ...valid, [key]: WRONG[kind] } });
  }
  return calls;
}

const calls: Call[] = [
  ...Object.entries(COMMANDS)
    .filter(([, declared]) => !declared.raw)
    .flatMap(([name, declared]) => argumentCalls(name, declared, false)),
  ...Object.entries(SHELL_OPERATIONS).flatMap(([name, declared]) => argumentCalls(name, declared, true)),
  { label: "a name no command has", name: "fs_List", args: {} },
  { label: "a shell operation as a command", name: "pick_folder", args: {} },
  { label: "a command as a shell operation", shell: true, name: "fs_list", args: {} },
  { label: "a key neither declares", name: "fs_read", args: { root: null, path: "manca.txt", altro: 1 } },
  { label: "permission", shell: true, name: "notification_permission", args: {} },
  { label: "permission asked", shell: true, name: "request_notification_permission", args: {} },
  // The file commands on the data folder.
  { label: "write", name: "fs_write", args: { root: null, path: "patto/a.txt", content: "riga uno\nciao patto\n" } },
  { label: "write beside", name: "fs_write", args: { root: null, path: "patto/b/c.md", content: "ciao" } },
  { label: "read", name: "fs_read", args: { root: null, path: "patto/a.txt" } },
  { label: "read a missing file", name: "fs_read", args: { root: null, path: "patto/manca.txt" } },
  { label: "read outside", name: "fs_read", args: { root: null, path: "../fuori.txt" } },
  { label: "list", name: "fs_list", args: { root: null, path: "patto", recursive: true } },
  { label: "list a page", name: "fs_list", args: { root: null, path: "patto", recursive: false, after: "a.txt" } },
  { label: "list paths", name: "fs_list", args: { root: null, path: "patto", recursive: true, pathsAfter: "" } },
  {
    label: "list paths after one",
    name: "fs_list",
    args: { root: null, path: "patto", recursive: true, pathsAfter: "patto/a.txt" },
  },
  { label: "search", name: "fs_search", args: { root: null, query: "CIAO", limit: 10 } },
  { label: "search below", name: "fs_search", args: { root: null, query: "ciao", limit: 1, path: "patto" } },
  { label: "write if absent", name: "fs_write", args: { root: null, path: "patto/a.txt", content: "", expected: "" } },
  { label: "delete", name: "fs_delete", args: { root: null, path: "patto/b" } },
  { label: "list after delete", name: "fs_list", args: { root: null, path: "patto", recursive: true } },
];

async function answers(side: Side): Promise<{ label: string; outcome: Outcome }[]> {
  const out = [];
  for (const c of calls) {
    const outcome = c.shell ? await side.shellCall(c.name, c.args) : await side.call(c.name, c.args);
    out.push({ label: c.label, outcome });
  }
  return out;
}

async function settle(promise: Promise<unknown>): Promise<Outcome> {
  try {
    return { ok: true, value: await promise };
  } catch (err) {
    return { ok: false, error: typeof err === "string" ? err : String(err) };
  }
}

let real: RemoteShell;
let node: NodeFacade;

beforeAll(async () => {
  real = await startRemoteShell();
  node = createNodeFacade();
}, 60_000);

afterAll(async () => {
  if (real) {
    await real.exit();
    rmSync(real.gui.home, { recursive: true, force: true });
  }
  node?.dispose();
});

describe("the bridge's contract", () => {
  it("is kept alike by the Node test bridge and the real shell", async () => {
    const transport = nodeShellTransport(node);
    const onNode = await answers({
      call: (name, args) => settle(transport.invoke(name as never, args)),
      shellCall: (name, args) => settle(transport.shellCall(name as never, args)),
    });
    const onShell = await answers({ call: (n, a) => real.call(n, a), shellCall: (n, a) => real.shellCall(n, a) });
    expect(onNode).toEqual(onShell);
    // The refusals are the reader's own, not some other failure.
    const refused = onShell.filter((a) => / without | of the wrong kind$/.test(a.label));
    expect(refused.every((a) => !a.outcome.ok && a.outcome.error!.startsWith("invalid args `"))).toBe(true);
  }, 120_000);

  it("answers the window's state in the same form on both", async () => {
    const transport = nodeShellTransport(node);
    const onNode = (await transport.shellCall("window_state", {})) as Record<string, unknown>;
    const onShell = (await real.shellCall("window_state", {})).value as Record<string, unknown>;
    const form = (state: Record<string, unknown>) => Object.entries(state).map(([k, v]) => [k, typeof v]);
    expect(form(onNode)).toEqual(form(onShell));
  });
});
