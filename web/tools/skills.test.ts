import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import {
  deleteSkill,
  filterEnabledSkills,
  listSkillFolders,
  listSkills,
  parseFrontMatter,
  SKILL_DESCRIPTION_LIMIT,
  SKILL_NAME_LIMIT,
  parseSkill,
  fitSkills,
  skillsSection,
  toggleDisabledSkill,
} from "./skills";
import { ToolBox } from "./toolbox";

describe("SKILL.md", () => {
  it.each([
    ["no front matter", "Fai così.\n", { name: "cartella", description: "", body: "Fai così." }],
    [
      "plain keys, a later key winning, other lines ignored",
      "---\nname: Prima\n# commento\nname: Revisione\n: vuoto\ndescription: Rivede\n---\n\n  Corpo  \n",
      { name: "Revisione", description: "Rivede", body: "Corpo" },
    ],
    [
      "a folded description and a quoted name",
      "---\nname: 'Con spazi'\ndescription: >-\n  prima riga\n    seconda riga\n\nloop: true\n---\nB",
      { name: "Con spazi", description: "prima riga seconda riga", body: "B", loop: true },
    ],
    [
      "an empty name, a continued empty value and a loop that is not exactly true",
      '---\nname:\ndescription:\n  "Citata"\nloop: yes\n---\nB',
      { name: "cartella", description: "Citata", body: "B" },
    ],
    ["an empty front matter", "---\n---\nB", { name: "cartella", description: "", body: "B" }],
    ["an opening mark never closed", "---\nname: x\nB", { name: "cartella", description: "", body: "---\nname: x\nB" }],
  ])("%s", (_name, text, expected) => {
    expect(parseSkill(text, "cartella")).toEqual({ folder: "cartella", ...expected });
  });

  it("reads CR LF with a byte-order mark like LF", () => {
    const lf = "---\nname: a\ndescription: |\n  x\n---\nuno\ndue\n";
    expect(parseSkill(`\uFEFF${lf.replace(/\n/g, "\r\n")}`, "f")).toEqual(parseSkill(lf, "f"));
    expect(parseFrontMatter("---\nk: v\n---\rcorpo").body).toBe("corpo");
  });
});

describe("skill settings and section", () => {
  const skills = [
    { name: "b", description: "", body: "", folder: "fb" },
    { name: "a", description: "Fa A", body: "", folder: "fa", loop: true as const },
  ];

  it("switches skills off by folder, dropping the key when the list empties", () => {
    expect(filterEnabledSkills(skills, { disabledSkills: ["fb", "altro"] })).toEqual([skills[1]]);
    expect(filterEnabledSkills(skills, {})).toEqual(skills);
    const cases: [string[] | undefined, string, boolean, string[] | undefined][] = [
      [undefined, "fa", false, ["fa"]],
      [["fa"], "fa", false, ["fa"]],
      [["fb", "fa"], "fa", true, ["fb"]],
      [["fa"], "fa", true, undefined],
      [undefined, "fa", true, undefined],
    ];
    for (const [list, folder, enabled, expected] of cases) {
      expect(toggleDisabledSkill(list, folder, enabled)).toEqual(expected);
    }
  });

  it("lists the skills for the system prompt", () => {
    expect(skillsSection([])).toBe("");
    expect(skillsSection(skills)).toBe(
      [
        "## Skill disponibili",
        "Hai a disposizione queste skill. Quando una è utile per la richiesta, caricane le istruzioni con lo strumento `load_skill` prima di rispondere.",
        "",
        "- **b**: (nessuna descrizione)",
        "- **a**: Fa A (ciclica: dopo averla caricata avviala con `loop_start`)",
      ].join("\n"),
    );
  });

  it("fits the section to a bound: a skill that does not fit is passed over for the next ones", () => {
    const skill = (name: string, length: number) => ({ name, description: "d".repeat(length), body: "", folder: name });
    const list = [skill("uno", 10), skill("lunga", 500), skill("due", 10), skill("tre", 10)];
    const head = skillsSection([skill("x", 0)]).length - "- **x**: (nessuna descrizione)".length;
    const line = "- **uno**: ".length + 10 + 1;
    for (const [limit, listed] of [
      [head + 2 * line, ["uno", "due"]],
      [head + 3 * line, ["uno", "due", "tre"]],
      [10_000, ["uno", "lunga", "due", "tre"]],
      [0, []],
    ] as const) {
      const { listed: got, left } = fitSkills(list, limit);
      expect(got.map((s) => s.name)).toEqual(listed);
      expect(left.map((s) => s.name)).toEqual(
        list.map((s) => s.name).filter((n) => !(listed as readonly string[]).includes(n)),
      );
      expect(skillsSection(got).length).toBeLessThanOrEqual(limit);
    }
  });
});

describe("installed skills", () => {
  let facade: NodeFacade;
  beforeEach(() => {
    facade = createNodeFacade();
  });
  afterEach(() => facade.dispose());

  function put(path: string, text: string): void {
    const full = join(facade.dataFolder, path);
    mkdirSync(join(full, ".."), { recursive: true });
    writeFileSync(full, text);
  }

  it("lists folders holding a SKILL.md by Italian name, and loads their files through the tools", async () => {
    expect(await listSkills(facade)).toEqual([]);
    put("skills/z/SKILL.md", "---\nname: Zeta\n---\nZ");
    put("skills/e/SKILL.md", "---\nname: èlite\ndescription: E\n---\nIstruzioni E");
    put("skills/e/docs/guida.md", "Guida");
    put("skills/e/docs/SKILL.md", "annidato");
    put("skills/vuota/LEGGIMI.md", "non è una skill");
    put("skills/file.md", "nemmeno questo");
    const skills = await listSkills(facade);
    expect(skills.map((s) => [s.name, s.folder])).toEqual([
      ["èlite", "e"],
      ["Zeta", "z"],
    ]);

    const toolbox = new ToolBox({ backend: facade, confirm: async () => true, skills });
    expect((await toolbox.run("load_skill", '{"name":"e"}')).output).toBe(
      "Istruzioni E\n\n---\nFile aggiuntivi della skill (leggibili con read_skill_file): docs/guida.md",
    );
    expect((await toolbox.run("load_skill", '{"name":"Zeta"}')).output).toBe("Z");
    expect((await toolbox.run("read_skill_file", '{"name":"èlite","path":"docs/guida.md"}')).output).toBe("Guida");
    expect((await toolbox.run("read_skill_file", '{"name":"e","path":"docs\\\\..\\\\x"}')).output).toBe(
      "Errore: Percorso non consentito",
    );
    expect((await toolbox.run("load_skill", '{"name":"x"}')).output).toBe(
      "Errore: Skill non trovata: x. Disponibili: èlite, Zeta",
    );
  });

  it("leaves out of turns a skill whose name or description is over its limit, or unreadable, with the reason", async () => {
    const long = (n: number) => "x".repeat(n);
    const cases: [string, string][] = [
      ["at-limits", `name: ${long(SKILL_NAME_LIMIT)}\ndescription: ${long(SKILL_DESCRIPTION_LIMIT)}`],
      ["long-name", `name: ${long(SKILL_NAME_LIMIT + 1)}`],
      ["long-description", `description: ${long(SKILL_DESCRIPTION_LIMIT + 1)}`],
    ];
    for (const [folder, head] of cases) put(`skills/${folder}/SKILL.md`, `---\n${head}\n---\ncorpo`);
    put("skills/non-testo/SKILL.md", "\xff");
    writeFileSync(join(facade.dataFolder, "skills/non-testo/SKILL.md"), new Uint8Array([0xff, 0xfe]));
    expect((await listSkills(facade)).map((s) => s.folder)).toEqual(["at-limits"]);
    const { refused } = await listSkillFolders(facade);
    expect(refused.map((s) => [s.folder, s.name, s.reason])).toEqual([
      [
        "long-description",
        "long-description",
        `La descrizione della skill «long-description» è troppo lunga (massimo ${SKILL_DESCRIPTION_LIMIT} caratteri): accorciala in SKILL.md.`,
      ],
      ["non-testo", "non-testo", "Impossibile leggere «skills/non-testo/SKILL.md»: Il file non è testo (UTF-8)"],
      [
        "long-name",
        long(SKILL_NAME_LIMIT),
        `Il nome della skill «long-name» è troppo lungo (massimo ${SKILL_NAME_LIMIT} caratteri): accorcialo in SKILL.md.`,
      ],
    ]);
  });

  it("deletes a skill's folder and nothing above it", async () => {
    put("skills/e/SKILL.md", "E");
    put("config.json", "{}");
    await deleteSkill(facade, "e");
    expect(existsSync(join(facade.dataFolder, "skills/e"))).toBe(false);
    for (const bad of ["..", ".", "", "a/../..", "..\\x"]) {
      await expect(deleteSkill(facade, bad)).rejects.toThrow("Nome di skill non valido");
    }
    expect(existsSync(join(facade.dataFolder, "config.json"))).toBe(true);
  });
});
