// @vitest-environment jsdom
import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { CodeEditor } from "./CodeEditor";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const CONFIG = '{\n  "mcpServers": {\n    "files": {\n      "command": "npx"\n    }\n  }\n}';

let root: Root;
let container: HTMLElement;
let changes: string[];
let setOutside: (value: string) => void;

function Host({ initial }: { initial: string }) {
  const [value, setValue] = useState(initial);
  setOutside = setValue;
  return (
    <CodeEditor
      value={value}
      lang="json"
      foldable
      invalid
      onChange={(next) => {
        changes.push(next);
        setValue(next);
      }}
    />
  );
}

beforeEach(() => {
  changes = [];
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  act(() => root.render(<Host initial={CONFIG} />));
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

const area = () => container.querySelector("textarea")!;
const foldButtons = () => [...container.querySelectorAll<HTMLButtonElement>(".code-editor-fold")];
const layerText = () => container.querySelector(".code-editor-layer")!.textContent!.replace(/\n$/, "");

function type(text: string, caret: number, inputType = "insertText") {
  act(() => {
    area().value = text;
    area().setSelectionRange(caret, caret);
    area().dispatchEvent(new InputEvent("input", { bubbles: true, inputType }));
  });
}

function foldLine(line: number) {
  const button = foldButtons().find((b) => b.title === `Chiudi il nodo alla riga ${line}`)!;
  act(() => button.click());
}

describe("CodeEditor", () => {
  it("is a plain, unwrapped text area over a highlighted copy, reporting invalid input", () => {
    expect(area().value).toBe(CONFIG);
    expect(area().getAttribute("wrap")).toBe("off");
    expect(area().getAttribute("spellcheck")).toBe("false");
    expect(area().getAttribute("aria-invalid")).toBe("true");
    expect(layerText()).toBe(CONFIG);
    expect(container.querySelector(".code-editor-layer .hljs-attr")).not.toBeNull();
  });

  it("folds from the gutter without taking the focus, and unfolds again", () => {
    expect(foldButtons().map((b) => [b.textContent, b.title])).toEqual([
      ["▾", "Chiudi il nodo alla riga 1"],
      ["▾", "Chiudi il nodo alla riga 2"],
      ["▾", "Chiudi il nodo alla riga 3"],
    ]);
    const down = new MouseEvent("mousedown", { bubbles: true, cancelable: true });
    foldButtons()[1].dispatchEvent(down);
    expect(down.defaultPrevented).toBe(true);
    foldLine(2);
    expect(area().value).toBe('{\n  "mcpServers": {…}\n}');
    expect(layerText()).toBe(area().value);
    expect(area().selectionStart).toBe(area().value.indexOf("…"));
    expect(foldButtons().map((b) => [b.textContent, b.title])).toEqual([
      ["▾", "Chiudi il nodo alla riga 1"],
      ["▸", "Apri il nodo alla riga 2"],
    ]);
    act(() => foldButtons()[1].click());
    expect(area().value).toBe(CONFIG);
    expect(changes).toEqual([]);
  });

  it("deleting the ellipsis of a folded object opens it instead of deleting it", () => {
    foldLine(2);
    const shown = area().value;
    const at = shown.indexOf("…");
    type(shown.slice(0, at) + shown.slice(at + 1), at, "deleteContentBackward");
    expect(area().value).toBe(CONFIG);
    expect(area().selectionStart).toBe(at);
    expect(changes).toEqual([]);
  });

  it("edits around a fold reach the full value, and the platform's undo brings the folds back", () => {
    foldLine(2);
    const shown = area().value;
    type(shown.replace("}\n}", '},\n  "x": 1\n}'), shown.length);
    expect(changes).toEqual([CONFIG.replace("  }\n}", '  },\n  "x": 1\n}')]);
    expect(area().value).toBe('{\n  "mcpServers": {…},\n  "x": 1\n}');
    type(shown, shown.length - 2, "historyUndo");
    expect(changes.at(-1)).toBe(CONFIG);
    expect(area().value).toBe(shown);
  });

  it("copying a line with a folded object copies the whole object", () => {
    foldLine(2);
    const shown = area().value;
    const from = shown.indexOf('  "mcp');
    act(() => area().setSelectionRange(from, shown.indexOf("\n}") + 1));
    const data = new Map<string, string>();
    const event = new Event("copy", { bubbles: true, cancelable: true });
    Object.assign(event, { clipboardData: { setData: (type: string, text: string) => data.set(type, text) } });
    act(() => void area().dispatchEvent(event));
    expect(event.defaultPrevented).toBe(true);
    expect(data.get("text/plain")).toBe(CONFIG.slice(CONFIG.indexOf('  "mcp'), CONFIG.lastIndexOf("\n}") + 1));
  });

  it("keeps a fold across an outside change while its path exists", () => {
    foldLine(3);
    act(() => setOutside(CONFIG.replace('"npx"', '"node",\n      "args": []')));
    expect(area().value).toBe('{\n  "mcpServers": {\n    "files": {…}\n  }\n}');
    act(() => setOutside('{\n  "other": {\n    "files": {\n    }\n  }\n}'));
    expect(area().value).not.toContain("…");
  });
});
