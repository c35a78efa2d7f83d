import { describe, expect, it } from "vitest";
import type { ChatMessage } from "../storage/records";
import type { AgentTask, MultiAgentRun } from "./multiAgent";
import { activityLabel, agentTaskPrompt, agentTrace, progressReporter, reviewerInput } from "./multiAgentText";

describe("activityLabel", () => {
  it.each([
    ["read_file", '{"path":"src/a.ts"}', "Legge src/a.ts"],
    ["list_files", "{}", "Elenca la cartella"],
    ["search_files", '{"query":"TODO"}', "Cerca «TODO»"],
    ["edit_file", '{"path":"b.md","old_text":"x"}', "Modifica b.md"],
    ["run_command", '{"command":"npm test"}', "$ npm test"],
    ["inspect_page", '{"path":""}', "Controlla la pagina principale"],
    ["read_skill_file", '{"name":"pdf","path":"ref.md"}', "Legge ref.md dalla skill pdf"],
    ["search_knowledge", '{"query":"ferie"}', "Cerca nella knowledge «ferie»"],
    ["remember", '{"text":"usa tab"}', "Ricorda: usa tab"],
    ["mcp__github__search__code", "{}", "github · search__code"],
    ["call_tool", '{"name":"mcp__fs__read","arguments":{}}', "fs · read"],
    ["loop_start", "{}", "loop_start"],
    // Still streaming: the value is read from the text so far, escapes undone.
    ["write_file", '{"path": "dir/\\"q\\" \\u00e8.ts", "content": "par', 'Modifica dir/"q" è.ts'],
    ["run_command", '{"command":"echo a\\nb\\', "$ echo a\nb"],
    ["read_file", '{"pa', "Legge "],
  ])("%s %s", (name, args, want) => {
    expect(activityLabel(name, args)).toBe(want);
  });
});

const task = (extra: Partial<AgentTask>): AgentTask => ({
  id: "t",
  title: "Interfaccia",
  instructions: "Crea la pagina.",
  area: ["web", "style.css"],
  status: "done",
  ...extra,
});

describe("the messages of agents and reviewer", () => {
  it("an agent's task, with and without area and context", () => {
    expect(agentTaskPrompt(task({ context: "C'è già index.html." }), "Fai il sito")).toBe(
      [
        "## Il tuo compito: Interfaccia",
        "Crea la pagina.",
        "Area che puoi modificare: web, style.css",
        "## Cosa sa già il coordinatore\nC'è già index.html.",
        "## Richiesta originale dell'utente (per contesto; svolgi solo il tuo compito)\nFai il sito",
      ].join("\n\n"),
    );
    expect(agentTaskPrompt(task({ area: [] }), "R")).toContain(
      "Crea la pagina.\n\nCompito di sola lettura.\n\n## Richiesta",
    );
  });

  it("the reviewer's input lists every task with its files, result or error", () => {
    const run: MultiAgentRun = {
      status: "reviewing",
      startedAt: 1,
      contracts: "API in api.ts",
      tasks: [
        task({ id: "a", result: "Fatto." }),
        task({ id: "b", title: "Test", area: [], status: "error", error: "rete" }),
        task({ id: "c", title: "Doc", status: "cancelled" }),
      ],
    };
    const files = { a: ["web/index.html", "style.css"] } as Record<string, string[]>;
    expect(reviewerInput(run, "Fai il sito", (t) => files[t.id] ?? [])).toBe(
      [
        "## Richiesta dell'utente\nFai il sito",
        "## Regole comuni date agli agenti\nAPI in api.ts",
        [
          "## Lavoro degli agenti",
          "### Interfaccia — completato\nCompito: Crea la pagina.\nArea: web, style.css\nFile modificati: web/index.html, style.css\nResoconto:\nFatto.",
          "",
          "### Test — errore\nCompito: Crea la pagina.\nArea: sola lettura\nNessun file modificato.\nErrore: rete",
          "",
          "### Doc — annullato\nCompito: Crea la pagina.\nArea: web, style.css\nNessun file modificato.",
        ].join("\n"),
        "Ora rivedi, unisci e verifica come indicato, poi rispondi all'utente.",
      ].join("\n\n"),
    );
  });
});

describe("progress of a turn", () => {
  const assistant = (content: string, calls: [string, string][] = [], reasoning?: string): ChatMessage => ({
    id: content,
    role: "assistant",
    content,
    model: "m",
    createdAt: 0,
    ...(reasoning ? { reasoning } : {}),
    ...(calls.length ? { toolCalls: calls.map(([name, args], i) => ({ id: `${i}`, name, arguments: args })) } : {}),
  });

  it("the trace: every call's label in order, and the newest text, reasoning or arguments", () => {
    const calls: [string, string][] = Array.from({ length: 120 }, (_, i) => ["read_file", `{"path":"f${i}"}`]);
    const base = [assistant("", calls.slice(0, 60)), assistant("", [...calls.slice(60), ["", "{}"]])];
    const trace = agentTrace([...base, assistant("x".repeat(5000))]);
    expect(trace.steps).toHaveLength(100);
    expect(trace.steps[0]).toBe("Legge f20");
    expect(trace.text).toBe("x".repeat(4000));
    expect(agentTrace([assistant("", [], "penso")]).text).toBe("penso");
    expect(agentTrace([assistant("", [["write_file", '{"content":"a\\nb"}']])]).text).toBe('{"content":"a\nb"}');
  });

  it("passes at most one update every 250 ms with the newest call's label", () => {
    let clock = 0;
    const seen: (string | undefined)[] = [];
    const report = progressReporter(
      (label) => seen.push(label),
      () => clock,
    );
    report([assistant("ciao")]);
    clock = 100;
    report([assistant("", [["read_file", '{"path":"a"}']])]);
    clock = 260;
    report([
      assistant("", [
        ["read_file", '{"path":"a"}'],
        ["list_files", '{"path":"src"}'],
      ]),
      assistant("testo"),
    ]);
    expect(seen).toEqual([undefined, "Elenca src"]);
  });
});
