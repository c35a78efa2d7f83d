import { describe, expect, it } from "vitest";
import { areasOverlap, inWriteScope, parsePlan, pickRunnableTasks } from "./multiAgentPlan";

const task = (title: string, area: unknown = []) => ({ title, instructions: `Fai ${title}`, area });

describe("parsePlan", () => {
  const two = [task("A", ["a"]), task("B", ["b"])];
  const json = (value: unknown) => JSON.stringify(value);

  it.each([
    ["a fenced block that says no", 'Ecco:\n```JSON\n{"parallel": false}\n```', { parallel: false, tasks: [] }],
    [
      "prose around an object, read from the first { to the last }",
      `Piano: ${json({ contracts: "  usa ESM ", tasks: two })} fine.`,
      {
        parallel: true,
        contracts: "usa ESM",
        tasks: [
          { title: "A", instructions: "Fai A", area: ["a"] },
          { title: "B", instructions: "Fai B", area: ["b"] },
        ],
      },
    ],
    [
      "a blank fenced block falls back to the braces",
      `\`\`\`\n\`\`\` ${json({ parallel: false })}`,
      { parallel: false, tasks: [] },
    ],
    ["one valid task", json({ parallel: true, tasks: [task("A"), task("", ["b"])] }), { parallel: false, tasks: [] }],
    ["parallel false wins over tasks", json({ parallel: false, tasks: two }), { parallel: false, tasks: [] }],
    ["no JSON at all", "Non conviene dividere.", undefined],
    ["broken JSON", '```json\n{"tasks": [\n```', undefined],
    ["a list, not an object", json(two), undefined],
    ["tasks that are not a list", json({ parallel: true, tasks: "A e B" }), undefined],
  ])("%s", (_, answer, want) => {
    expect(parsePlan(answer)).toEqual(want);
  });

  it("keeps the first six tasks and cleans titles, areas and context", () => {
    const tasks = [
      { title: `  ${"é".repeat(90)} `, instructions: " uno ", area: "src/ui", context: "  " },
      {
        title: "Due",
        instructions: "due",
        area: [" docs/ ", "/etc", "C:\\x", "\\srv", "a/../b", "", 7, "lib\\x"],
        context: " visto ",
      },
      { title: 3, instructions: "senza titolo" },
      { title: "Senza istruzioni", instructions: "  " },
      "non un oggetto",
      ...Array.from({ length: 6 }, (_, i) => task(`T${i}`, { not: "an area" })),
    ];
    const plan = parsePlan(JSON.stringify({ tasks }));
    expect(plan?.parallel).toBe(true);
    if (!plan?.parallel) return;
    expect(plan.contracts).toBeUndefined();
    expect(plan.tasks.map((t) => t.title)).toEqual(["é".repeat(80), "Due", "T0", "T1", "T2", "T3"]);
    expect(plan.tasks[0]).toEqual({ title: "é".repeat(80), instructions: "uno", area: ["src/ui"] });
    expect(plan.tasks[1]).toEqual({ title: "Due", instructions: "due", area: ["docs/", "lib\\x"], context: "visto" });
    expect(plan.tasks[2].area).toEqual([]);
  });
});

describe("write areas", () => {
  it.each([
    [["src"], ["SRC/app.ts"], true],
    [["src/"], ["./src"], true],
    [["web"], ["website"], false],
    [["a/b.ts"], ["a\\B.TS"], true],
    [["."], ["anything"], true],
    [[], ["src"], false],
    [["docs", "src/x"], ["lib", "src"], true],
  ])("%j and %j overlap: %s (letter case ignored)", (a, b, want) => {
    expect(areasOverlap(a, b)).toBe(want);
    expect(areasOverlap(b, a)).toBe(want);
  });

  it.each([
    ["src/app.ts", ["src"], true],
    ["./src\\deep/x.ts", ["src/"], true],
    ["src/../secret", ["src"], false],
    ["srcx/a.ts", ["src"], false],
    ["Src/app.ts", ["src"], false],
    ["any/file", ["."], true],
    ["a.txt", [], false],
  ])("%s in %j: %s (letter case counts, as the folder does)", (path, scope, want) => {
    expect(inWriteScope(path, scope)).toBe(want);
  });
});

describe("pickRunnableTasks", () => {
  const t = (status: string, ...area: string[]) => ({ status, area });

  it("starts four of six disjoint tasks, then one more when a slot frees", () => {
    const tasks = ["a", "b", "c", "d", "e", "f"].map((x) => t("waiting", x));
    const first = pickRunnableTasks(tasks);
    expect(first).toEqual(tasks.slice(0, 4));
    for (const picked of first) picked.status = "running";
    expect(pickRunnableTasks(tasks)).toEqual([]);
    tasks[2].status = "done";
    expect(pickRunnableTasks(tasks)).toEqual([tasks[4]]);
  });

  it("keeps overlapping areas apart in plan order; read-only tasks overlap nothing", () => {
    const tasks = [
      t("waiting", "src"),
      t("waiting", "SRC/app.ts"),
      t("waiting", "src-old"),
      t("waiting"),
      t("waiting", "lib"),
    ];
    expect(pickRunnableTasks(tasks)).toEqual([tasks[0], tasks[2], tasks[3], tasks[4]]);
    tasks[0].status = "running";
    expect(pickRunnableTasks(tasks, 2)).toEqual([tasks[2]]);
    tasks[0].status = "done";
    expect(pickRunnableTasks(tasks, 2)).toEqual([tasks[1], tasks[2]]);
  });
});
