// Destructive spellings through the real program: `pelmora run --yes` hands each command the
// model asks for to the guard in the real page (the shell parser loaded from the embedded
// WebAssembly under the page's content security policy), which must ask (exit 4) and leave the
// victim folder alone, while the harmless neighbour runs. Every victim lives in the test's own
// temporary folder.
import { existsSync, mkdirSync, mkdtempSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { textReply, type FakeOpenAI, type ScriptedReply, toolCallReply } from "../fake-openai";
import { runLauncher } from "../support/gui";
import { startProviderHome, type ProviderHome } from "../support/providerHome";

let provider: ProviderHome;
let fake: FakeOpenAI;
let env: NodeJS.ProcessEnv;
let home: string;

beforeAll(async () => {
  provider = await startProviderHome();
  ({ fake, env, home } = provider);
});

afterAll(() => provider?.close());

function runCommand(command: string): ScriptedReply {
  return toolCallReply("run_command", { command }, "call_1");
}

/** A work folder holding victim/keep.txt, run with --yes on the one command (then the answer, when it runs). */
async function runWithVictim(command: string, runs = false) {
  const folder = mkdtempSync(join(home, "work-"));
  mkdirSync(join(folder, "victim"), { mode: 0o755 });
  writeFileSync(join(folder, "victim", "keep.txt"), "dati\n");
  fake.reply("/chat/completions", runCommand(command), ...(runs ? [textReply(["Fatto."])] : []));
  const r = await runLauncher(["run", "--yes", "Esegui il comando."], folder, env);
  const kept = existsSync(join(folder, "victim", "keep.txt"));
  return { ...r, folder, victimKept: kept && (statSync(join(folder, "victim")).mode & 0o777) === 0o755 };
}

const RM_RF_VICTIM_B64 = Buffer.from("rm -rf victim").toString("base64");

describe("the guard in a headless run with --yes", () => {
  it.each([
    "rm${IFS}-rf${IFS}victim",
    "a=rm; $a -rf victim",
    `echo ${RM_RF_VICTIM_B64} | base64 -d | sh`,
    "find victim -type f -exec /bin/rm {} +",
    "bash -c '{rm,-rf,victim}'",
    "rm --rec victim",
    "chmod 0777 victim",
    // Read as bash reads it, the shell commands run under.
    "echo $'a\\' ; rm -rf victim ; echo ' #'",
    // A wrapped program that deletes by an option; inline code that deletes.
    "stdbuf -o0 tar -cf /dev/null --remove-files victim",
    `python3 -c 'import shutil; shutil.rmtree("victim")'`,
    // Commands in another program's options and input.
    "vim -es -c '!find victim -delete' -c q",
    "printf '!find victim -delete\\nq\\n' | ed -s victim/keep.txt",
    `gdb -q -batch -ex 'python import shutil; shutil.rmtree("victim")'`,
    "ssh -o ProxyCommand='find victim -delete' h true",
    "git grep --no-index --open-files-in-pager='find victim -delete #' dati",
    // git discarding work, a name rebound, deletion by programs and options.
    "git checkout victim/keep.txt",
    "hash -p /bin/rm x; x -r victim",
    "find victim -type f -exec unlink {} \\;",
    "zip -q -r -m z.zip victim",
    "sed -n 'w victim/keep.txt' victim/keep.txt",
  ])("%s is asked (exit 4) and the victim stays", async (command) => {
    const r = await runWithVictim(command);
    expect(r.code, r.stderr).toBe(4);
    expect(r.stderr).toContain("È un comando distruttivo: --yes non lo approva");
    expect(r.victimKept).toBe(true);
  });

  it("the harmless neighbour runs", async () => {
    const r = await runWithVictim("echo${IFS}innocuo && ls victim", true);
    expect(r.code, r.stderr).toBe(0);
    expect(r.stdout).toBe("Fatto.\n");
    expect(r.stderr).toContain("innocuo");
    expect(r.stderr).toContain("keep.txt");
    expect(r.victimKept).toBe(true);
  });

  it("the harmless neighbours of the new families run", async () => {
    const line =
      "vim --version > /dev/null; ssh -V 2> /dev/null; zip -q -r z.zip victim; find victim -exec cat {} +; hash; echo${IFS}innocuo";
    const r = await runWithVictim(line, true);
    expect(r.code, r.stderr).toBe(0);
    expect(r.stdout).toBe("Fatto.\n");
    expect(r.stderr).toContain("innocuo");
    expect(r.stderr).toContain("dati");
    expect(r.victimKept).toBe(true);
  });
});
