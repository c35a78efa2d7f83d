import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { createNodeFacade } from "../../tests/support/node-facade";
import { RepetitionGuard } from "./repetitionGuard";
import { detectProjectChecks, isCheckCommand, VerificationTracker, verificationNudge } from "../tools/verification";

type Call = [name: string, args: string, output: string, error?: boolean];
const notes = (calls: Call[]) => {
  const guard = new RepetitionGuard();
  return calls.map(([name, args, output, error]) => guard.check(name, args, output, error ?? false)?.slice(0, 30));
};

describe("repetition guard", () => {
  it("notes the same call with the same outcome every third time; a real write resets it", () => {
    const read: Call = ["read_file", '{"path":"a"}', "x"];
    const write: Call = ["write_file", '{"path":"a"}', "File aggiornato: a"];
    expect(notes([read, read, read, read, read, read])).toEqual([
      undefined,
      undefined,
      "Hai ripetuto 3 volte la stessa",
      undefined,
      undefined,
      "Hai ripetuto 6 volte la stessa",
    ]);
    expect(notes([read, read, write, read, read])).toEqual([undefined, undefined, undefined, undefined, undefined]);
  });

  it("counts failing runs of one command apart, and failures in a row", () => {
    const fail = (args: string, out = "Codice di uscita: 1\n\nx"): Call => ["run_command", args, out];
    expect(
      notes([
        fail('{"command":"npm test"}'),
        fail('{"command":"npm test"}', "Codice di uscita: 1\n\ny"),
        fail('{"command":"npm test"}', "Comando interrotto dopo 5 s (timeout).\n\nz"),
      ]),
    ).toEqual([undefined, undefined, "Questo comando è fallito 3 vol"]);
    expect(
      notes([
        fail('{"command":"npm test"}'),
        ["run_command", '{"command":"npm test"}', "Codice di uscita: 0\n\nok"],
        fail('{"command":"npm test"}'),
        fail('{"command":"npm test","timeout_seconds":5}', "Codice di uscita: sconosciuto\n\nq"),
      ]),
    ).toEqual([undefined, undefined, undefined, undefined]);
    expect(
      notes([
        ["read_file", "1", "Errore: a", true],
        ["edit_file", "2", "Errore: b", true],
        ["run_command", "3", "Codice di uscita: 2\n\n"],
      ]),
    ).toEqual([undefined, undefined, "3 operazioni di fila non riusc"]);
    expect(
      notes([
        ["read_file", "1", "Errore: a", true],
        ["run_command", "3", "Comando interrotto dall'utente.\n\n"],
        ["edit_file", "2", "Errore: b", true],
      ]),
    ).toEqual([undefined, undefined, undefined]);
  });
});

describe("verification", () => {
  it("tracks code writes until a check command runs", () => {
    const tracker = new VerificationTracker();
    for (const path of ["README.md", "docs/notes.TXT", "LICENSE", "sub\\.gitignore", "a.svg"]) tracker.wrote(path);
    expect(tracker.pending).toBe(false);
    tracker.wrote("src/a.ts");
    for (const line of ['git commit -m "build"', "echo test", "ls tests"]) tracker.ran(line);
    expect(tracker.pending).toBe(true);
    tracker.ran("cd web && npm run lint");
    expect(tracker.pending).toBe(false);
    expect([isCheckCommand("cargo clippy"), isCheckCommand("npx tsc --noEmit"), isCheckCommand("npm install")]).toEqual(
      [true, true, false],
    );
  });

  it("finds the project's checks", async () => {
    const facade = createNodeFacade();
    const root = mkdtempSync(join(tmpdir(), "pelmora-checks-"));
    const put = (name: string, text: string) => writeFileSync(join(root, name), text);
    try {
      expect(await detectProjectChecks(facade, root)).toEqual([]);
      put("pyproject.toml", "[project]\nname='x'\n");
      expect(await detectProjectChecks(facade, root)).toEqual([]);
      put(
        "package.json",
        JSON.stringify({
          scripts: { test: "vitest --watch", lint: "eslint .", typecheck: "tsc", check: "x --watch=false" },
        }),
      );
      put("yarn.lock", "");
      put("go.mod", "module x");
      expect(await detectProjectChecks(facade, root)).toEqual([
        "yarn run typecheck",
        "yarn run check",
        "yarn run lint",
        "go vet ./...",
        "go test ./...",
      ]);
      put("package.json", '{"scripts":{"test":"echo \\"Error: no test specified\\" && exit 1"}}');
      put("pytest.ini", "");
      expect(await detectProjectChecks(facade, root)).toEqual(["go vet ./...", "go test ./...", "python -m pytest"]);
      put("package.json", "{broken");
      expect(await detectProjectChecks(facade, root)).toEqual(["go vet ./...", "go test ./...", "python -m pytest"]);
    } finally {
      facade.dispose();
      rmSync(root, { recursive: true, force: true });
    }
    expect(verificationNudge(["npm run test", "cargo test"])).toContain(
      "Controlli del progetto: `npm run test`, `cargo test`. Lancia",
    );
  });
});
