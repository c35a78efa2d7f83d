// Bursts of 50 shell commands started at once from the real page: once every run of a burst
// has said "cmd-exit", the program holds no more descriptors than after the first two bursts
// (which open what lasts: the process keeper's sockets, the engine's own files).
import { expect, it } from "vitest";
import { runInPage } from "../support/pageProbe";

it("leaves no descriptor behind after bursts of concurrent commands", async () => {
  const { value } = await runInPage<number[]>(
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
    // The program's own descriptors, as it lists them itself.
    const descriptors = async () => (await call("fs_list", { root: "/proc/self", path: "fd", recursive: false })).length;
    const exits = new Map();
    shell.listen("cmd-exit", (payload) => exits.get(payload.id)?.());
    const commands = ["true", "seq 1 20000", "sleep 0.1 & echo x", "sleep 5"];
    const run = (id, i) =>
      new Promise((done, fail) => {
        exits.set(id, done);
        call("cmd_run", { id, root: "/tmp", command: commands[i % 4] })
          .then(() => i % 4 === 3 && setTimeout(() => call("cmd_kill", { id }).catch(fail), 100))
          .catch(fail);
      });
    const counts = [];
    for (let burst = 0; burst < 8; burst++) {
      await Promise.all(Array.from({ length: 50 }, (_, i) => run("r" + i, i)));
      // The first bursts open what lasts, and the engine opens its memory monitor's files meanwhile.
      await sleep(burst === 1 ? 3000 : 200);
      if (burst >= 1) counts.push(await descriptors());
    }
    return counts;
  `,
    { timeoutMs: 90_000 },
  );
  expect(value).toEqual(value.map(() => value[0]));
}, 150_000);
