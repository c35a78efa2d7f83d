import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import { expandCommandTemplate, loadCustomCommands, parseSlashCommand, readCommandFolder } from "./customCommands";

describe("command files", () => {
  let facade: NodeFacade;
  let work: string;
  beforeEach(() => {
    facade = createNodeFacade();
    work = mkdtempSync(join(tmpdir(), "pelmora-work-"));
  });
  afterEach(() => {
    facade.dispose();
    rmSync(work, { recursive: true, force: true });
  });

  function put(base: string, path: string, text: string): void {
    mkdirSync(join(base, path, ".."), { recursive: true });
    writeFileSync(join(base, path), text);
  }

  it("merges global and project commands, the project's winning on equal names", async () => {
    put(facade.dataFolder, "commands/Review.md", "---\nname: ignorato\ndescription: Globale\n---\nRivedi $ARGUMENTS");
    put(facade.dataFolder, "commands/zeta.MD", "Z");
    put(facade.dataFolder, "commands/note.txt", "non è un comando");
    put(facade.dataFolder, "commands/sub.md/x.md", "una cartella non è un comando");
    put(work, ".brenvik/commands/REVIEW.md", "Progetto");
    put(work, ".brenvik/commands/alfa.md", '---\ndescription: "A"\n---\nAlfa');

    expect(await loadCustomCommands(facade, work)).toEqual([
      { name: "alfa", description: "A", template: "Alfa" },
      { name: "review", description: "", template: "Progetto" },
      { name: "zeta", description: "", template: "Z" },
    ]);
    expect((await loadCustomCommands(facade)).map((c) => [c.name, c.description, c.template])).toEqual([
      ["review", "Globale", "Rivedi $ARGUMENTS"],
      ["zeta", "", "Z"],
    ]);
    // A folder that is missing or cannot be listed gives no commands.
    expect(await readCommandFolder(facade, join(work, "nessuna"), ".brenvik/commands")).toEqual([]);
    expect(await readCommandFolder(facade, work, "../fuori")).toEqual([]);
  });
});

describe("slash syntax", () => {
  it.each([
    ["/Review  due  parole \n e righe ", { name: "review", args: "due  parole \n e righe" }],
    ["   /help", { name: "help", args: "" }],
    ["/a_b.c-d", { name: "a_b.c-d", args: "" }],
    ["/", null],
    ["/è", null],
    ["/a/b", null],
    ["testo /help", null],
  ])("%j", (message, expected) => {
    expect(parseSlashCommand(message)).toEqual(expected);
  });

  it.each([
    ["Fai $ARGUMENTS e poi $ARGUMENTS \n", "x", "Fai x e poi x"],
    ["  $ARGUMENTS", "", ""],
    ["\nCorpo\n", "argomenti", "Corpo\n\nargomenti"],
    ["\nCorpo\n", "", "Corpo"],
  ])("expands %j with %j", (template, args, expected) => {
    expect(expandCommandTemplate(template, args)).toBe(expected);
  });
});
