// Naming calls by what they touch: a new file by the record it becomes (through a temporary
// name on the way), a folder's flush by the folder, ids that differ from run to run by their
// aliases; the same names in a round that follows the listing's plan; and a seed's sample the
// same by name whatever else the listing holds.
import { mkdirSync, mkdtempSync, realpathSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { Namer, pointName, seedOrder, unrepeatable, type Call, type KillPoint } from "./killPoints";
import { DATA_ALIASES } from "./saveCrashAliases";

const root = realpathSync(mkdtempSync(join(tmpdir(), "pelmora-namer-")));
mkdirSync(join(root, "data/chats"), { recursive: true });
mkdirSync(join(root, "lavoro"));
afterAll(() => rmSync(root, { recursive: true, force: true }));

const folders = { data: join(root, "data"), work: join(root, "lavoro") };
let seq = 0;
const call = (c: Partial<Call> & Pick<Call, "call" | "path">, result = 0, made?: string): Call => ({
  seq: ++seq,
  process: 1,
  tid: 7,
  path2: "",
  flags: "",
  ...c,
  result,
  made,
});

/** Two saves of the chat (one through a temporary name), the index, a journal write and a flush. */
function save(): Call[] {
  const chats = join(root, "data/chats");
  const tmpA = `${chats}/#1201 (deleted)`;
  const tmpB = `${chats}/#1202 (deleted)`;
  const named = `${chats}/.pelmora-tmp-0123456789ab7f3e`;
  return [
    call({ call: "create", path: chats, flags: "tmpfile" }, 40, tmpA),
    call({ call: "write", path: tmpA }, 10),
    call({ call: "write", path: join(root, "data/temps/4242-abcdef") }, 60),
    call({ call: "fsync", path: tmpA }),
    call({ call: "link", path: tmpA, path2: `${chats}/index.json` }),
    call({ call: "fsync", path: chats, flags: "dir" }),
    call({ call: "create", path: chats, flags: "tmpfile" }, 41, tmpB),
    call({ call: "write", path: tmpB }, 10),
    call({ call: "fsync", path: tmpB }),
    call({ call: "link", path: tmpB, path2: `${chats}/nota.json` }, -17),
    call({ call: "link", path: tmpB, path2: named }),
    call({ call: "rename", path: named, path2: `${chats}/nota.json` }),
    call({ call: "fsync", path: chats, flags: "dir" }),
    call({ call: "write", path: join(root, "lavoro/nota.txt") }, 3),
  ];
}

function listing(calls: Call[]): { points: (KillPoint | null)[]; namer: Namer } {
  const namer = new Namer(folders);
  for (const c of calls) {
    namer.take(c);
    namer.settle(c);
  }
  return { points: namer.names(), namer };
}

describe("naming calls", () => {
  it("names a new file by what it becomes, a folder by itself", () => {
    const { points } = listing(save());
    expect(points.map((p) => p && pointName(p))).toEqual([
      "data/chats/index.json create#1",
      "data/chats/index.json write#1",
      "data/temps/<journal> write#1",
      "data/chats/index.json fsync#1",
      "data/chats/index.json link#1",
      "data/chats/ fsync#1",
      "data/chats/nota.json create#1",
      "data/chats/nota.json write#1",
      "data/chats/nota.json fsync#1",
      "data/chats/nota.json link#1",
      "data/chats/nota.json link#2",
      "data/chats/nota.json rename#1",
      "data/chats/ fsync#2",
      "work/nota.txt write#1",
    ]);
  });

  it("names a round's calls as they come, as the listing did", () => {
    const { points, namer } = listing(save());
    const round = new Namer(folders, namer.newFilePlan());
    // Other descriptors and inode numbers this time: the names stay.
    const again = save().map((c) => ({
      ...c,
      path: c.path.replace("#1201", "#9").replace("#1202", "#8"),
      made: c.made?.replace("#1201", "#9").replace("#1202", "#8"),
    }));
    const named = again.map((c) => {
      const p = round.take(c);
      round.settle(c);
      return p && pointName(p);
    });
    expect(named).toEqual(points.map((p) => p && pointName(p)));
  });
});

describe("a seed's sample", () => {
  const point = (role: string, call: string, ordinal: number): KillPoint => ({ role, call, ordinal, line: "" });
  it("takes the same points by name, whatever else a run lists", () => {
    const some = [point("data/a", "write", 1), point("data/a", "fsync", 1), point("data/b", "rename", 1)];
    const more = [...some, point("data/a", "write", 2), point("data/c", "write", 1)];
    const inSome = seedOrder(some, 746547611).map(pointName);
    const inMore = seedOrder(more, 746547611)
      .map(pointName)
      .filter((n) => inSome.includes(n));
    expect(inMore).toEqual(inSome);
    expect(seedOrder(some, 1).map(pointName)).not.toEqual(seedOrder(some, 2).map(pointName));
  });
});

describe("names that repeat", () => {
  // The places of a knowledge document as the saves touch them, ids made anew in each run.
  const base = "data/knowledge/8b781cf7-9a22-4cc9-8daf-56efa07ae8d1";
  const doc = "241120eb-8f2f-4401-a74c-8a42fdda6480";
  const namer = new Namer(folders, undefined, DATA_ALIASES);

  it.each([
    [`${base}/knowledge.json`, false, "data/knowledge/<base>/knowledge.json"],
    [`${base}/index/${doc}.json`, false, "data/knowledge/<base>/index/<document>.json"],
    [`${base}/terms/${doc}.bin`, false, "data/knowledge/<base>/terms/<document>.bin"],
    [`${base}/texts/${doc}/0.bin`, false, "data/knowledge/<base>/texts/<document>/0.bin"],
    [`${base}/texts/${doc}`, true, "data/knowledge/<base>/texts/<document>/"],
    [`${base}/texts/${doc}`, false, "data/knowledge/<base>/texts/<document>"],
  ])("%s (a folder: %s) is %s", (path, folder, name) => {
    expect(namer.roleOf(join(root, path), folder)).toBe(name);
    expect(unrepeatable([name])).toEqual([]);
  });

  it("tells a name that still holds an id of its run", () => {
    expect(unrepeatable([`data/knowledge/<base>/texts/${doc} unlink#1`, "data/chats/index.json link#3"])).toEqual([
      `data/knowledge/<base>/texts/${doc} unlink#1`,
    ]);
  });
});
