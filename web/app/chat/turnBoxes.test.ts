import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../../tests/support/node-facade";
import type { ChatRecord, MemoryChange } from "../../storage/records";
import type { TurnSummary } from "../../chat/turnSummary";
import {
  resultFolds,
  resultPreview,
  reviewerBadge,
  summaryPieces,
  toolNotes,
  traceHeader,
  undoMemoryAction,
} from "./turnBoxes";

const empty: TurnSummary = { files: [], commands: [], tools: [], memory: 0 };

describe("the summary row", () => {
  it.each<[string, TurnSummary, boolean, string[]]>([
    ["nothing done", empty, true, []],
    [
      "every piece, in order, tokens with details",
      {
        files: [{ path: "a.ts", created: true }],
        commands: [
          { command: "npm test", error: false },
          { command: "ls", error: true },
        ],
        tools: [
          { name: "read_file", count: 3, errors: 0 },
          { name: "list_files", count: 1, errors: 1 },
        ],
        memory: 1,
        usage: { input: 12_300, output: 45, estimated: true },
        duration: 61_000,
      },
      true,
      ["1 file modificato", "2 comandi", "4 strumenti", "1 ricordo", "~12.345 token", "1 min 1 s"],
    ],
    [
      "no tokens without the details feature",
      {
        ...empty,
        files: [
          { path: "a", created: false },
          { path: "b", created: false },
        ],
        usage: { input: 5, output: 5 },
      },
      false,
      ["2 file modificati"],
    ],
    [
      "usage alone counts only with details",
      { ...empty, memory: 3, usage: { input: 5, output: 5 } },
      true,
      ["3 ricordi", "10 token"],
    ],
  ])("%s", (_, summary, details, pieces) => {
    expect(summaryPieces(summary, details)).toEqual(pieces);
  });

  it("notes errors and repeated calls of a tool", () => {
    expect(toolNotes({ name: "x", count: 1, errors: 0 })).toEqual([]);
    expect(toolNotes({ name: "x", count: 4, errors: 2 })).toEqual(["2 errori", "×4"]);
    expect(toolNotes({ name: "x", count: 1, errors: 1 })).toEqual(["1 errore"]);
  });
});

describe("the multi-agent card", () => {
  it.each([
    ["a short line", "Fatto.", false],
    ["exactly 160 characters", "a".repeat(160), false],
    ["161 characters", "a".repeat(161), true],
    ["two lines", "uno\ndue", false],
    ["three short lines", "uno\ndue\ntre", true],
  ])("folds a result of %s: %s", (_, result, folds) => {
    expect(resultFolds(result)).toBe(folds);
  });

  it("clamps a result as plain text", () => {
    expect(resultPreview("## Fatto\n**Tutto** ok in `src/a.ts`")).toBe("Fatto Tutto ok in src/a.ts");
  });

  it.each([
    ["hidden when not live and without steps", {}, false, null],
    ["working while live with nothing yet", {}, true, "Sta lavorando…"],
    ["the activity first", { activity: "Legge a.ts", trace: { steps: ["x"], text: "" } }, true, "Legge a.ts"],
    ["the step count once ended", { trace: { steps: ["a", "b"], text: "" } }, false, "2 passaggi"],
    ["one step", { trace: { steps: ["a"], text: "" } }, false, "1 passaggio"],
  ])("trace header %s", (_, task, live, header) => {
    expect(traceHeader(task, live)).toBe(header);
  });

  it("shows a reviewer left running in an interrupted run as cancelled", () => {
    const running = { status: "running" as const, startedAt: 1 };
    expect(reviewerBadge(running, false)).toEqual({ status: "running", text: "In esecuzione" });
    expect(reviewerBadge(running, true)).toEqual({ status: "cancelled", text: "Annullato" });
    expect(reviewerBadge({ status: "done", startedAt: 1, endedAt: 2 }, true)).toEqual({
      status: "done",
      text: "Completato",
    });
  });
});

describe("the memory box's undo", () => {
  let facade: NodeFacade;
  beforeEach(() => {
    facade = createNodeFacade();
  });
  afterEach(() => facade.dispose());

  const change: MemoryChange = {
    turnId: "u1",
    scope: "global",
    action: "add",
    text: "tè verde",
    before: null,
    after: "# Memoria di Pelmora\n\n- tè verde\n",
    at: 1,
  };
  const chat: ChatRecord = { id: "c", title: "t", createdAt: 0, updatedAt: 0, messages: [], memoryChanges: [change] };

  function host(answer: boolean) {
    const saved: ChatRecord[] = [];
    const errors: (string | null)[] = [];
    const questions: string[] = [];
    return {
      saved,
      errors,
      questions,
      backend: facade,
      chat: () => chat,
      updateChat: () => undefined,
      saveChat: async (c: ChatRecord) => void saved.push(c),
      askConfirm: async (q: string) => (questions.push(q), answer),
      showError: (e: string | null) => void errors.push(e),
    };
  }

  it("restores the file, marks the changes undone and stores the chat", async () => {
    await facade.write(null, "MEMORY.md", change.after);
    const h = host(true);
    await undoMemoryAction(h, "u1");
    expect(await facade.read(null, "MEMORY.md")).toBeNull();
    expect(h.saved[0].memoryChanges?.[0].undone).toBe(true);
    expect(h.questions).toEqual([]);
  });

  it("asks after a hand edit; a refusal changes nothing and stores nothing", async () => {
    await facade.write(null, "MEMORY.md", change.after + "- a mano\n");
    const h = host(false);
    await undoMemoryAction(h, "u1");
    expect(h.questions).toHaveLength(1);
    expect(h.saved).toEqual([]);
    expect(await facade.read(null, "MEMORY.md")).toContain("a mano");
  });

  it("shows why an unreadable file cannot be undone", async () => {
    mkdirSync(join(facade.dataFolder, "MEMORY.md"));
    const h = host(true);
    await undoMemoryAction(h, "u1");
    expect(h.errors[0]).toMatch(/^MEMORY.md non si può leggere/);
    expect(h.saved).toEqual([]);
  });
});
