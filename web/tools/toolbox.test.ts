import { describe, expect, it } from "vitest";
import { createMemoryStorage, createPreviewBackend, DEMO_ROOT } from "../backend/preview";
import type { BackendFacade, InspectResult } from "../backend/types";
import { createInspectPageHook, goLiveUrl, pageReportText } from "./inspectPage";
import { ResultStore } from "./resultStore";
import { makeToolSpec, truncateResult, type ToolEntry } from "./tool";
import { normalizeAskUser, ToolBox, type ToolBoxOptions } from "./toolbox";

const host = {
  openTab: () => undefined,
  inBackground: () => false,
  notify: async () => undefined,
  fetch: () => Promise.reject(new Error("offline")),
};
const backend = createPreviewBackend(createMemoryStorage(), host);

function toolbox(extra: Partial<ToolBoxOptions> = {}): ToolBox {
  return new ToolBox({ backend, confirm: async () => true, ...extra });
}

/** MCP entries whose definitions together serialise to exactly `size` characters. */
function mcpEntries(size: number): ToolEntry[] {
  const entry = (description: string): ToolEntry => ({
    definition: makeToolSpec("mcp__s__t", description, {}),
    run: async (args) => `ran ${JSON.stringify(args)}`,
  });
  const base = JSON.stringify([entry("").definition]).length;
  return [entry("d".repeat(size - base))];
}

const everything: Partial<ToolBoxOptions> = {
  workspace: DEMO_ROOT,
  allowCommands: true,
  skills: [{ name: "s", description: "", body: "B", folder: "s" }],
  knowledge: { documents: 1, search: async () => [] },
  mcpServers: ["s"],
  buildMcpTools: () => mcpEntries(200),
  askUser: async () => "sì",
  inspectPage: async () => ({ text: "" }),
  memory: { project: true, change: async () => "ok" },
  loop: { start: () => "", finish: () => "" },
};

describe("catalogue", () => {
  it("offers the groups in order, and plan mode drops the writing tools", () => {
    expect(toolbox({ ...everything, mode: "build" }).names()).toEqual([
      "list_files",
      "read_file",
      "search_files",
      "write_file",
      "edit_file",
      "run_command",
      "load_skill",
      "read_skill_file",
      "search_knowledge",
      "mcp__s__t",
      "read_result",
      "inspect_page",
      "remember",
      "forget",
      "loop_start",
      "loop_finish",
    ]);
    expect(toolbox({ ...everything, mode: "plan" }).names()).toEqual([
      "list_files",
      "read_file",
      "search_files",
      "load_skill",
      "read_skill_file",
      "search_knowledge",
      "mcp__s__t",
      "read_result",
      "ask_user",
      "inspect_page",
      "remember",
      "forget",
      "loop_start",
      "loop_finish",
    ]);
  });

  it("offers no folder tools without a work folder", () => {
    const names = toolbox({ ...everything, workspace: undefined }).names();
    expect(names.slice(0, 3)).toEqual(["load_skill", "read_skill_file", "search_knowledge"]);
    expect(names).not.toContain("run_command");
    expect(names).not.toContain("inspect_page");
  });

  it("switches the MCP tools to find_tools and call_tool above 16,000 characters", async () => {
    const at = (size: number) => toolbox({ mcpServers: ["s"], buildMcpTools: () => mcpEntries(size) });
    expect(at(16_000).names()).toEqual(["mcp__s__t", "read_result"]);
    const big = at(16_001);
    expect(big.names()).toEqual(["find_tools", "call_tool", "read_result"]);
    expect(big.definitions()[0].function.description).toMatch(
      /^Restituisce gli schemi .* Catalogo:\nmcp__s__t: d{70}$/,
    );
    expect(await big.run("find_tools", '{"names":"mcp__s__t"}')).toMatchObject({ error: false });
    expect(await big.run("call_tool", '{"name":" mcp__s__t ","args":"{\\"a\\":1}"}')).toEqual({
      output: 'ran {"a":1}',
      error: false,
    });
    expect(await big.run("call_tool", '{"name":"x"}')).toEqual({
      output: "Errore: Strumento sconosciuto: x. Usa un nome del catalogo di find_tools.",
      error: true,
    });
    expect((await big.run("call_tool", '{"name":"mcp__s__t","args":[1]}')).output).toBe(
      "Errore: «args» deve essere un oggetto JSON",
    );
  });

  it("has the scope schema of the memory hook", () => {
    const scope = (project: boolean) =>
      toolbox({ memory: { project, change: async () => "" } }).definitions()[0].function.parameters.properties.scope;
    expect(scope(false)).toEqual({
      type: "string",
      enum: ["global"],
      description: '"global" per ciò che riguarda l\'utente (vale in tutte le chat).',
    });
    expect(scope(true)).toMatchObject({ enum: ["global", "project"] });
  });
});

describe("running a call never throws", () => {
  const failing: ToolEntry = {
    definition: makeToolSpec("boom", "", {}),
    run: async () => {
      throw "testo nativo";
    },
  };

  it.each([
    ["nope", "{}", "Strumento sconosciuto: nope"],
    ["read_file", '{"path": ', "Argomenti non validi: serve un oggetto JSON."],
    ["read_file", "null", "Argomenti non validi: serve un oggetto JSON."],
    ["read_file", "  ", "Errore: Parametro «path» mancante"],
    ["read_file", "[1]", "Errore: Parametro «path» mancante"],
    ["read_file", '{"path": 7}', "Errore: Parametro «path» mancante"],
    ["read_file", '{"path": "../x"}', "Errore: Percorso fuori dalla cartella consentita: ../x"],
    ["run_command", '{"command": "ls"}', "Errore: Disponibile solo nell'app desktop"],
    ["inspect_page", '{"path": "a\\\\..\\\\b"}', "Errore: Percorso non consentito"],
  ])("%s %s", async (name, args, output) => {
    const box = toolbox({ workspace: DEMO_ROOT, allowCommands: true, inspectPage: async () => ({ text: "" }) });
    expect(await box.run(name, args)).toEqual({ output, error: true });
  });

  it("reports thrown texts and loop hook results", async () => {
    const box = toolbox({
      buildMcpTools: () => [failing],
      mcpServers: ["x"],
      loop: { start: (s, g) => `${s}:${g}`, finish: (s) => s },
    });
    expect(await box.run("boom", "")).toEqual({ output: "Errore: testo nativo", error: true });
    expect(await box.run("loop_start", '{"skill":"a","goal":"b"}')).toEqual({ output: "a:b", error: false });
  });
});

describe("ask_user", () => {
  it("normalises the options and relays the answer", async () => {
    expect(
      normalizeAskUser({ question: " Quale? ", options: [" A ", "A", { label: "B" }, "", 7, "C", "D", "E", "F"] }),
    ).toEqual({ question: "Quale?", options: ["A", "B", "C", "D", "E"] });
    expect(normalizeAskUser({ question: "Libera?" })).toEqual({ question: "Libera?", options: [] });
    expect(() => normalizeAskUser({ question: "  " })).toThrow("Parametro «question» mancante");
    const box = toolbox({ mode: "plan", askUser: async (q) => `scelgo ${q.options[0]}` });
    expect(await box.run("ask_user", '{"question":"x","options":["uno"]}')).toEqual({
      output: "Risposta dell'utente: scelgo uno",
      error: false,
    });
    const cancelled = toolbox({ mode: "plan", askUser: () => Promise.reject(new Error("Interrotto")) });
    expect(await cancelled.run("ask_user", '{"question":"x"}')).toEqual({ output: "Errore: Interrotto", error: true });
  });
});

describe("inspect_page", () => {
  it("builds the preview address", () => {
    expect(goLiveUrl(5500, "")).toBe("http://127.0.0.1:5500/");
    expect(goLiveUrl(5500, " \\docs\\")).toBe("http://127.0.0.1:5500/docs/");
    expect(goLiveUrl(5501, "/a b/è#.html")).toBe("http://127.0.0.1:5501/a%20b/%C3%A8%23.html");
  });

  it("turns the page report into text", () => {
    const report = JSON.stringify({
      url: "http://127.0.0.1:5500/",
      title: "",
      text: "v".repeat(6001),
      logs: [
        { level: "error", text: "E1" },
        { level: "warn", text: "W1" },
        { level: "log", text: "L1" },
      ],
      failed: [],
      viewport: [1280, 800],
    });
    expect(pageReportText(report, "extra")).toBe(
      [
        "Pagina: http://127.0.0.1:5500/",
        "Titolo: (nessuno)",
        "Finestra: 1280×800, altezza della pagina ? px",
        "Errori della console (1):\n- E1",
        "Avvisi della console (1):\n- W1",
        "Risorse non caricate: nessuna",
        "Altri messaggi della console:\n- L1",
        `Testo visibile:\n${"v".repeat(6000)}\n[… testo troncato]`,
        "extra",
      ].join("\n\n"),
    );
    expect(pageReportText(null, "extra")).toMatch(/^La pagina non ha finito di caricarsi/);
    expect(pageReportText("{", undefined)).toBe("Rapporto della pagina non leggibile.");
  });

  it("starts Go Live and inspects through the facade", async () => {
    const calls: unknown[] = [];
    const fake: Pick<BackendFacade, "liveStart" | "inspectPage"> = {
      liveStart: async (root) => (calls.push(["live", root]), 5507),
      inspectPage: async (url, wait, shot): Promise<InspectResult> => {
        calls.push(["inspect", url, wait, shot]);
        return { report: JSON.stringify({ url, title: "T" }), screenshot: null, screenshotError: null };
      },
    };
    const started: unknown[] = [];
    const hook = createInspectPageHook({ backend: fake, root: "/w", onLiveStarted: (r, p) => started.push([r, p]) });
    const box = toolbox({ workspace: "/w", inspectPage: hook });
    const result = await box.run("inspect_page", '{"path":"docs/"}');
    expect(result.output.endsWith("\n\nScreenshot non disponibile: motivo sconosciuto.")).toBe(true);
    expect(result.images).toEqual([]);
    expect((await box.run("inspect_page", '{"screenshot":false}')).output).toMatch(/Testo visibile:\n\(vuoto\)$/);
    expect(calls).toEqual([
      ["live", "/w"],
      ["inspect", "http://127.0.0.1:5507/docs/", 1500, true],
      ["live", "/w"],
      ["inspect", "http://127.0.0.1:5507/", 1500, false],
    ]);
    expect(started).toEqual([
      ["/w", 5507],
      ["/w", 5507],
    ]);
  });
});

describe("long results", () => {
  it("truncates and keeps the rest readable", () => {
    expect(truncateResult("x".repeat(30_001))).toBe(`${"x".repeat(30_000)}\n\n[… troncato, 1 caratteri omessi]`);
    const store = new ResultStore();
    const text = "0123456789".repeat(10_000);
    const kept = store.keep(text, 30_000);
    const id = Number(/read_result con id (\d+)/.exec(kept)?.[1]);
    expect(store.read(id, "", 30_000, 30_000)).toBe(
      `${text.slice(30_000, 60_000)}\n\n[… fino a 60000 di 100000: continua con offset 60000]`,
    );
    expect(() => store.read(id + 1, "", 0, 10)).toThrow(/non più disponibile/);
    expect(store.read(id, "zz", 0, 30_000)).toBe("Nessun risultato.");
  });
});
