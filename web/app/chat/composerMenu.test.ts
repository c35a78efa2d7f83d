import { describe, expect, it } from "vitest";
import { rankByQuery } from "../../chat/composerTokens";
import { activeToken, composerKeyAction, composerMenu, type KeyPress, type MenuSources } from "./composerMenu";

const sources: MenuSources = {
  features: undefined,
  workFolder: "/progetto",
  offerFiles: (query, limit) => rankByQuery(["src/main.ts", "README.md", "src/mod.ts"], query, (path) => path, limit),
  commands: [
    { name: "review", description: "", template: "Rivedi $ARGUMENTS" },
    { name: "model", description: "nasconde il modello", template: "x" },
  ],
};

const press = (key: string, extra: Partial<KeyPress> = {}): KeyPress => ({
  key,
  shift: false,
  ctrl: false,
  composing: false,
  ...extra,
});

function menuAt(text: string, s: MenuSources = sources) {
  return composerMenu(activeToken(text, text.length, false), s);
}

describe("composer menu", () => {
  it("offers commands for a leading slash: built-ins first, custom ones not shadowing them", () => {
    const menu = menuAt("/")!;
    expect(menu.title).toBe("Comandi");
    const labels = menu.items.map((i) => i.label);
    expect(labels.slice(0, 2)).toEqual(["/new", "/plan"]);
    expect(labels.filter((l) => l === "/model")).toHaveLength(1);
    expect(menu.items.at(-1)).toEqual({
      value: "/review",
      label: "/review",
      hint: "Comando personalizzato",
      icon: "terminal",
    });
    expect(menu.items[0].icon).toBe("spark");
  });

  it("offers the folder's files for @ only with a work folder, and none once hidden", () => {
    expect(menuAt("vedi @mod")!.items.map((i) => i.value)).toEqual(["@src/mod.ts"]);
    expect(menuAt("vedi @", { ...sources, workFolder: undefined })).toBeNull();
    expect(composerMenu(activeToken("/mo", 3, true), sources)).toBeNull();
  });

  it.each([
    ["the first letters of a command pick it", "/mod", press("Enter"), false, "pick"],
    ["the whole command name sends", "/model", press("Enter"), false, "send"],
    ["Tab with a query picks", "/mo", press("Tab"), true, "pick"],
    ["Tab without a query switches Plan and Build", "ciao", press("Tab"), true, "toggleMode"],
    ["Tab without planMode does nothing of ours", "ciao", press("Tab"), false, "none"],
    ["Shift+Enter adds a line", "ciao", press("Enter", { shift: true }), false, "none"],
    ["Escape hides the menu", "/mo", press("Escape"), false, "hide"],
    ["keys during a composition are the field's", "/mo", press("Enter", { composing: true }), false, "none"],
    ["arrow down moves the highlight", "/", press("ArrowDown"), false, "down"],
  ])("%s", (_label, text, key, planMode, action) => {
    expect(composerKeyAction(key, menuAt(text), 0, planMode)).toBe(action);
  });
});
