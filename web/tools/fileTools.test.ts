import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import type { ApprovalRequest } from "./approvals";
import { inWriteScope, replaceOnce } from "./fileTools";
import { isCrlfText, SeenFiles, toCrlf } from "./seenFiles";
import { ToolBox, type ToolBoxOptions } from "./toolbox";

let facade: NodeFacade;
let root: string;

beforeEach(() => {
  facade = createNodeFacade();
  root = mkdtempSync(join(tmpdir(), "pelmora-work-"));
});
afterEach(() => {
  facade.dispose();
  rmSync(root, { recursive: true, force: true });
});

function put(path: string, text: string): void {
  mkdirSync(join(root, path, ".."), { recursive: true });
  writeFileSync(join(root, path), text);
}
const disk = (path: string) => readFileSync(join(root, path), "utf8");

function box(extra: Partial<ToolBoxOptions> = {}) {
  const asked: ApprovalRequest[] = [];
  const changes: unknown[] = [];
  const toolbox = new ToolBox({
    backend: facade,
    workspace: root,
    confirm: async (request) => {
      asked.push(request);
      return true;
    },
    onChange: (change) => changes.push(change),
    ...extra,
  });
  const call = (name: string, args: object) => toolbox.run(name, JSON.stringify(args));
  return { toolbox, asked, changes, call };
}

describe("reading", () => {
  it("reads ranges and reports the rest", async () => {
    put("a.txt", "one\ntwo\n");
    const { call, toolbox } = box();
    expect(await call("read_file", { path: "a.txt", start_line: 4 })).toEqual({
      output: "Errore: Il file ha 3 righe: la riga 4 non esiste.",
      error: true,
    });
    expect((await call("read_file", { path: "a.txt", max_lines: 1 })).output).toBe(
      "one\n\n[… righe 1-1 di 3: per continuare usa start_line 2]",
    );
    expect(toolbox.seen.get("a.txt")).toBeUndefined();
    expect((await call("read_file", { path: "a.txt", start_line: "2", max_lines: 0.5 })).output).toBe("two\n");
    expect(toolbox.seen.get("./A.TXT")).toBe("one\ntwo\n");
    expect((await call("read_file", { path: "a.txt", start_line: -3 })).output).toBe("one\ntwo\n");
    expect(await call("read_file", { path: "nope.txt" })).toEqual({
      output: "Errore: File non trovato: nope.txt",
      error: true,
    });
  });

  it("cuts an over-long line and does not count it as read", async () => {
    put("long.txt", "x".repeat(40_000) + "\n");
    const { call } = box();
    const read = await call("read_file", { path: "long.txt" });
    expect(read.output).toBe(
      "x".repeat(30_000) +
        "\n[… riga troncata, 10000 caratteri omessi]\n\n[… righe 1-1 di 2: per continuare usa start_line 2]",
    );
    expect((await call("write_file", { path: "long.txt", content: "y" })).output).toMatch(/non l'hai letto per intero/);
  });

  it("lists and searches", async () => {
    put("src/a.js", "let Foo = 1;\nfoo();\n");
    put("src/b.TS", "// FOO\n");
    mkdirSync(join(root, "docs"));
    const { call } = box();
    expect((await call("list_files", { recursive: true })).output).toBe("docs/\nsrc/a.js (20 B)\nsrc/b.TS (7 B)");
    expect((await call("list_files", {})).output).toBe("docs/\nsrc/");
    expect((await call("list_files", { path: "docs" })).output).toBe("(cartella vuota)");
    expect((await call("search_files", { query: "foo" })).output).toBe(
      "src/a.js\n  1: let Foo = 1;\n  2: foo();\nsrc/b.TS:1: // FOO",
    );
    expect((await call("search_files", { query: "foo", extension: "*.ts" })).output).toBe("src/b.TS:1: // FOO");
    expect((await call("search_files", { query: "zzz" })).output).toBe("Nessun risultato.");
  });
});

describe("past the listing cap", () => {
  const CUT_LIST = "\n\n[… elenco interrotto dopo 3 voci: la cartella ne ha di più, elenca una sottocartella con path]";
  const CUT_SEARCH =
    "\n\n[… ricerca incompleta: la cartella ha troppe voci e non tutti i file sono stati cercati; restringi la ricerca con path]";

  it("says when the listing or the search was cut short, and searches a named folder itself", async () => {
    facade.listingCap = 3;
    for (const name of ["a1", "a2", "a3", "a4"]) put(`a/${name}.txt`, "");
    put("z/n.txt", "the needle\n");
    const { call } = box();
    expect((await call("list_files", { recursive: true })).output).toBe("a/a1.txt (0 B)\na/a2.txt (0 B)" + CUT_LIST);
    expect((await call("list_files", { path: "z" })).output).toBe("z/n.txt (11 B)");
    expect((await call("search_files", { query: "needle" })).output).toBe("Nessun risultato." + CUT_SEARCH);
    expect((await call("search_files", { query: "needle", path: "z" })).output).toBe("z/n.txt:1: the needle");
    expect((await call("search_files", { query: "needle", path: "Z\\" })).output).toBe("Nessun risultato.");
    expect((await call("search_files", { query: "needle", path: "z\\n.txt" })).output).toBe("z/n.txt:1: the needle");
  });
});

describe("writing", () => {
  it("refuses to overwrite a file the model has not read whole", async () => {
    put("a.txt", "old\n");
    put("blank.txt", "  \n");
    const { call, asked } = box();
    expect((await call("write_file", { path: "a.txt", content: "new" })).output).toBe(
      "Errore: a.txt esiste già e non l'hai letto per intero: leggilo con read_file prima di riscriverlo, oppure cambia solo una parte con edit_file.",
    );
    expect((await call("write_file", { path: "blank.txt", content: "x" })).output).toBe("File aggiornato: blank.txt");
    await call("read_file", { path: "a.txt" });
    put("a.txt", "changed\n");
    expect((await call("write_file", { path: "a.txt", content: "new" })).output).toMatch(/è cambiato da quando/);
    expect(asked).toHaveLength(1);
  });

  it("creates files with folders, keeps CRLF files CRLF and records the change", async () => {
    put("w.txt", "a\r\nb\r\n");
    const { call, changes, toolbox } = box();
    expect((await call("write_file", { path: "new/deep.js", content: "hi" })).output).toBe("File creato: new/deep.js");
    await call("read_file", { path: "w.txt" });
    expect((await call("write_file", { path: "w.txt", content: "x\ny\n" })).output).toBe("File aggiornato: w.txt");
    expect(disk("w.txt")).toBe("x\r\ny\r\n");
    expect(changes).toEqual([
      { path: "new/deep.js", before: null, after: "hi" },
      { path: "w.txt", before: "a\r\nb\r\n", after: "x\r\ny\r\n" },
    ]);
    expect(toolbox.unverified.files).toEqual(new Set(["new/deep.js"]));
  });

  it("edits one exact occurrence", async () => {
    put("e.txt", "a\nb\nxx xx\nd\ne\nf\ng\nh\nxx\n");
    const { call } = box();
    expect((await call("edit_file", { path: "e.txt", old_text: "xx", new_text: "y" })).output).toBe(
      "Errore: Il testo da sostituire compare più volte (righe 3, 3, 9): includi più righe di contesto per renderlo unico.",
    );
    expect((await call("edit_file", { path: "e.txt", old_text: "d\n", new_text: "D\n" })).output).toBe(
      "File aggiornato: e.txt",
    );
    expect(disk("e.txt")).toContain("\nD\n");
    expect(() => replaceOnce("aaa", "aa", "b")).toThrow(/compare più volte \(righe 1, 1\)/);
    expect(() => replaceOnce("abc", "", "b")).toThrow("«old_text» non può essere vuoto");
    expect(() => replaceOnce("abc", "z", "b")).toThrow(/non trovato/);
    expect(replaceOnce("a\r\nb\r\n", "a\nb", "c\nd")).toBe("c\r\nd\r\n");
  });

  it("a refusal leaves files, known texts, tracker and changes untouched", async () => {
    put("a.txt", "old");
    const { call, changes, toolbox } = box({ confirm: async () => false });
    await call("read_file", { path: "a.txt" });
    expect((await call("edit_file", { path: "a.txt", old_text: "old", new_text: "new" })).output).toBe(
      "L'utente ha rifiutato la modifica. Chiedi come preferisce procedere.",
    );
    expect(disk("a.txt")).toBe("old");
    expect(changes).toEqual([]);
    expect(toolbox.unverified.pending).toBe(false);
    expect(toolbox.seen.get("a.txt")).toBe("old");
  });

  it("a file changed while the approval was pending is never overwritten unseen", async () => {
    put("a.txt", "one\ntwo\n");
    put("b.txt", "keep\nthis\n");
    const { call } = box({
      confirm: async (request) => {
        if (request.kind === "write") put(request.path, `someone else\n${disk(request.path)}`);
        return true;
      },
    });
    await call("read_file", { path: "a.txt" });
    expect((await call("write_file", { path: "a.txt", content: "mine\n" })).output).toBe(
      "Errore: a.txt è cambiato mentre aspettavi l'approvazione: rileggilo con read_file e riprova.",
    );
    expect(disk("a.txt")).toBe("someone else\none\ntwo\n");
    // An edit is redone on the newer text.
    expect((await call("edit_file", { path: "b.txt", old_text: "this", new_text: "that" })).output).toBe(
      "File aggiornato: b.txt",
    );
    expect(disk("b.txt")).toBe("someone else\nkeep\nthat\n");
  });

  it("another program's write between the last read and the write is never lost", async () => {
    put("a.txt", "one\ntwo\n");
    put("b.txt", "keep\nthis\n");
    // Another process writes each file once, right before this one's write lands (a slow rename).
    const raced = new Set<string>();
    const race = (path: string) => {
      if (raced.has(path)) return;
      raced.add(path);
      put(path, `someone else\n${disk(path)}`);
    };
    const racing = {
      ...facade,
      write: async (r: string | null, path: string, content: string) => {
        race(path);
        return facade.write(r, path, content);
      },
      writeIf: async (r: string | null, path: string, content: string, expected: string) => {
        race(path);
        return facade.writeIf(r, path, content, expected);
      },
    };
    const { call } = box({ backend: racing });
    await call("read_file", { path: "a.txt" });
    // A whole rewrite cannot be made again on the newer text: refused, the other text kept.
    expect((await call("write_file", { path: "a.txt", content: "mine\n" })).output).toBe(
      "Errore: a.txt è cambiato mentre aspettavi l'approvazione: rileggilo con read_file e riprova.",
    );
    expect(disk("a.txt")).toBe("someone else\none\ntwo\n");
    // An edit is made again on the newer text: both changes stay.
    expect((await call("edit_file", { path: "b.txt", old_text: "this", new_text: "that" })).output).toBe(
      "File aggiornato: b.txt",
    );
    expect(disk("b.txt")).toBe("someone else\nkeep\nthat\n");
  });

  it("keeps paths inside the work folder and writes inside the write scope", async () => {
    const { call } = box({ writeScope: ["src", "README.md"] });
    expect((await call("read_file", { path: "../etc/passwd" })).output).toBe(
      "Errore: Percorso fuori dalla cartella consentita: ../etc/passwd",
    );
    expect((await call("write_file", { path: "lib/x.js", content: "x" })).output).toBe(
      "Errore: File fuori dalla tua area: puoi modificare solo src, README.md. Gli altri file sono assegnati ad altri agenti.",
    );
    expect((await call("write_file", { path: "src/x.js", content: "x" })).output).toBe("File creato: src/x.js");
    const readOnly = box({ writeScope: [] });
    expect((await readOnly.call("write_file", { path: "a", content: "x" })).output).toBe(
      "Errore: Il tuo compito è di sola lettura: non puoi modificare file.",
    );
    expect([
      inWriteScope("./src/./a.js", ["src"]),
      inWriteScope("src/../x", ["src"]),
      inWriteScope("Src/a.js", ["src"]),
      inWriteScope("any/where", ["."]),
    ]).toEqual([true, false, false, true]);
  });
});

describe("seen files", () => {
  it("parts of one text add up to a whole read; a changed text starts over", () => {
    const seen = new SeenFiles();
    seen.read("a", "1\n2\n3", 1, 2);
    seen.read("a", "1\n2\n3 changed", 3, 1);
    expect(seen.get("a")).toBeUndefined();
    seen.read("a", "1\n2\n3 changed", 1, 2);
    expect(seen.get("A")).toBe("1\n2\n3 changed");
    expect([isCrlfText("a\r\nb"), isCrlfText("a\r\nb\n"), isCrlfText("a")]).toEqual([true, false, false]);
    expect(toCrlf("a\nb\r\nc")).toBe("a\r\nb\r\nc");
  });
});
