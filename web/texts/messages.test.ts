import { describe, expect, it } from "vitest";
import { messages } from "./index";

type Kind = string; // "text", "fn/<arity>", "list", "lines"

// Every leaf of the catalogue with its kind. Lists are leaves; the joined
// help text is a plain text at run time, so it is told apart by its path.
function actualShape(): Map<string, Kind> {
  const leaves = new Map<string, Kind>();
  const walk = (node: unknown, path: string) => {
    if (typeof node === "function") leaves.set(path, `fn/${node.length}`);
    else if (typeof node === "string") leaves.set(path, path === "telegram.help" ? "lines" : "text");
    else if (Array.isArray(node)) leaves.set(path, "list");
    else if (typeof node === "object" && node !== null) {
      for (const [key, child] of Object.entries(node)) walk(child, path ? `${path}.${key}` : key);
    } else throw new Error(`unexpected leaf at ${path}`);
  };
  walk(messages, "");
  return leaves;
}

function textLeaves(): [string, string][] {
  return [...actualShape()]
    .filter(([, kind]) => kind === "text" || kind === "lines")
    .map(([path]) => [
      path,
      path.split(".").reduce<unknown>((node, key) => (node as Record<string, unknown>)[key], messages) as string,
    ]);
}

describe("catalogue structure", () => {
  // Sample arguments of every kind a text takes: names, counts and flags; the two texts with a
  // structured argument get theirs.
  const samples = ["«nome»", 3, true, 2, "x"];
  const structured: Record<string, unknown[]> = {
    "chat.phase.mcp": [["files", "web"]],
    "chat.skillsLeftOut": [["uno", "due"], 5],
    "telegram.status": [{ chat: "Nuova chat", working: true, model: "m", mode: "plan", others: 2 }],
  };

  it("fills every function text with its arguments: no gap, no stray value", () => {
    for (const [path, kind] of actualShape()) {
      if (!kind.startsWith("fn/")) continue;
      const fn = path.split(".").reduce<unknown>((node, key) => (node as Record<string, unknown>)[key], messages);
      const arity = Number(kind.slice(3));
      const text = (fn as (...args: unknown[]) => unknown)(...(structured[path] ?? samples.slice(0, arity)));
      expect(typeof text, path).toBe("string");
      expect(text as string, path).not.toMatch(/undefined|NaN|\[object|\{\w*\}/);
    }
  });

  it("is read-only all the way down", () => {
    expect(Object.isFrozen(messages)).toBe(true);
    expect(Object.isFrozen(messages.settings.featureList.memory)).toBe(true);
    expect(Object.isFrozen(messages.chat.suggestions[0])).toBe(true);
    expect(() => {
      (messages.chat as { untitled: string }).untitled = "x";
    }).toThrow(TypeError);
  });
});

describe("catalogue texts", () => {
  it("are non-empty and follow the writing conventions", () => {
    // Texts that are appended to another text and so begin with a blank.
    const appended = new Set(["assistants.copySuffix", "context.overflow", "schema.rejected", "params.rejected"]);
    for (const [path, text] of textLeaves()) {
      expect(text.trim(), path).not.toBe("");
      expect(text !== text.trim(), path).toBe(appended.has(path));
      expect(text, path).not.toContain("..."); // the ellipsis is one character
      if (path !== "schema.placeholder") expect(text, path).not.toContain('"'); // names go between « »
    }
  });

  it("gives the texts other modules rely on as data", () => {
    expect(messages.memory.fileTitle).toBe("# Memoria di Pelmora");
    expect([messages.memory.scopeGlobal, messages.memory.scopeProject]).toEqual(["globale", "progetto"]);
    expect(messages.chat.untitled).toBe("Nuova chat");
    expect(messages.telegram.newChatName).toBe("nuova chat");
    expect(messages.settings.mcpInvalid).toBe("JSON non valido");
    expect(messages.app.name).toBe("Pelmora");
    expect(messages.common.loading).toBe("Caricamento…");
    expect(JSON.parse(messages.schema.placeholder)).toEqual({
      type: "object",
      properties: { titolo: { type: "string" } },
      required: ["titolo"],
      additionalProperties: false,
    });
  });

  it("has the structured leaves in their shapes", () => {
    const steps = messages.telegram.steps;
    expect(steps).toHaveLength(3);
    for (const step of steps) expect(step.trim()).not.toBe("");

    expect(messages.chat.suggestions.map((s) => Object.keys(s))).toEqual([
      ["title", "prompt"],
      ["title", "prompt"],
      ["title", "prompt"],
      ["title", "prompt"],
    ]);
    expect(messages.chat.suggestions[1]).toEqual({
      title: "Esplora la cartella",
      prompt: "Guarda i file della cartella di lavoro e spiegami com'è organizzato il progetto.",
    });

    const help = messages.telegram.help.split("\n");
    expect(help).toHaveLength(10);
    expect(help[1]).toBe("");
    expect(help[0]).toBe("Scrivimi cosa fare e lavoro nella chat attiva di Pelmora.");
    expect(help[9]).toBe("/help – questo elenco");
  });
});
