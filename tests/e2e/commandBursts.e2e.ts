// Bursts of 50 shell commands started at once from the real page: once every run of a burst
// has said "cmd-exit" and the program has settled, it holds no more descriptors than after the
// first two bursts (which open what lasts: the process keeper's sockets, the supervisor made
// ahead of need). The descriptors are read by a command of the page (the link of each entry of
// the program's /proc/<pid>/fd), so each is known by what it is.
//
// The web engine in the program opens files on a schedule of its own: its memory monitor reads
// /proc/meminfo, /proc/zoneinfo and the cgroup's files from about five seconds after the start,
// and a font lookup opens fonts. What it names under /proc, /sys, /usr and /etc and its own
// shared memory are left out of the count; the first count waits until the program is ten
// seconds old and its descriptors have held still, which also covers a thread the engine
// starts late. Every pipe, socket, event or process descriptor and every other file counts,
// so a leak of ours (one per command) still fails the test.
import { expect, it } from "vitest";
import { runInPage } from "../support/pageProbe";

/** How many descriptors of each kind ("pipe:", "socket:", "anon_inode:[pidfd]", a path). */
type Census = Record<string, number>;

it("leaves no descriptor behind after bursts of concurrent commands", async () => {
  const { value } = await runInPage<Census[]>(
    `
    const shell = window.__PELMORA__;
    const call = async (name, args) => {
      const response = await fetch("pelmora://localhost/__ipc/" + name, {
        method: "POST",
        headers: { "content-type": "application/json", "x-pelmora-token": shell.token },
        body: JSON.stringify(args),
      });
      const text = await response.text();
      if (response.headers.get("x-pelmora-error") !== null) throw new Error(text);
      return text === "" ? null : JSON.parse(text);
    };
    const exits = new Map();
    const outputs = new Map();
    shell.listen("cmd-exit", (payload) => exits.get(payload.id)?.());
    shell.listen("cmd-output", (payload) => outputs.get(payload.id)?.push(payload.line));

    // What each of the program's descriptors is, as a command of its own reads them.
    const pid = String(await call("fs_read", { root: "/proc/self", path: "stat" })).split(" ")[0];
    const ENGINE = /^(\\/proc\\/|\\/sys\\/|\\/usr\\/|\\/etc\\/|\\/memfd:WebKit)/;
    let listings = 0;
    const census = () =>
      new Promise((done, fail) => {
        const id = "fds" + listings++;
        const lines = [];
        outputs.set(id, lines);
        exits.set(id, () => {
          const counts = {};
          for (const line of lines) {
            const kind = line.replace(/\\[\\d+\\]$/, "");
            if (kind !== "" && !ENGINE.test(kind)) counts[kind] = (counts[kind] ?? 0) + 1;
          }
          done(counts);
        });
        const command = "find /proc/" + pid + "/fd -mindepth 1 -printf '%l\\\\n'";
        call("cmd_run", { id, root: "/tmp", command }).catch(fail);
      });
    const same = (a, b) => JSON.stringify(Object.entries(a).sort()) === JSON.stringify(Object.entries(b).sort());
    // The census once it equals the expected one, or once three in a row a second apart agree
    // (a steady count); the tenth at most (a leak of one per command grows with each census).
    const settled = async (expected) => {
      let last = await census();
      let agreeing = 1;
      for (let i = 1; i < 10 && agreeing < 3 && !(expected && same(last, expected)); i++) {
        await sleep(1000);
        const next = await census();
        agreeing = same(next, last) ? agreeing + 1 : 1;
        last = next;
      }
      return last;
    };

    const commands = ["true", "seq 1 20000", "sleep 0.1 & echo x", "sleep 5"];
    const run = (id, i) =>
      new Promise((done, fail) => {
        exits.set(id, done);
        call("cmd_run", { id, root: "/tmp", command: commands[i % 4] })
          .then(() => i % 4 === 3 && setTimeout(() => call("cmd_kill", { id }).catch(fail), 100))
          .catch(fail);
      });
    const counts = [];
    let baseline = null;
    for (let burst = 0; burst < 8; burst++) {
      await Promise.all(Array.from({ length: 50 }, (_, i) => run("r" + i, i)));
      if (burst === 0) continue;
      if (burst === 1) {
        // The engine's own late files and threads are there ten seconds after the start.
        while (performance.now() < 10000) await sleep(500);
        baseline = await settled(null);
      }
      counts.push(await settled(baseline));
    }
    return counts;
  `,
    { timeoutMs: 300_000 },
  );
  console.log(`descriptors of ours after each burst: ${value.map((c) => Object.values(c).reduce((a, b) => a + b, 0))}`);
  expect(value).toEqual(value.map(() => value[0]));
}, 400_000);
