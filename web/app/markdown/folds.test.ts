import { describe, expect, it } from "vitest";
import {
  applyEdit,
  buildShown,
  findRegions,
  FoldHistory,
  gutterMarks,
  keepFolds,
  selectedValue,
  toggleFold,
  type Fold,
  type FoldState,
} from "./folds";

const CONFIG = '{\n  "servers": {\n    "a": [\n      1,\n      2\n    ]\n  },\n  "x": "{["\n}';

/** The region whose opening bracket is the first one after `marker` in the value. */
function region(value: string, marker: string): Fold {
  const at = value.indexOf(marker) + marker.length;
  const found = findRegions(value).find((r) => r.start - 1 >= at);
  return { start: found!.start, end: found!.end };
}

function folded(value: string, ...markers: string[]): FoldState {
  return { value, folds: markers.map((m) => region(value, m)) };
}

describe("findRegions", () => {
  it("finds multi-line pairs with their paths, skipping strings, one-line pairs and stray brackets", () => {
    const value = '{\n "a": [\n  {"b": "]}"},\n  {\n   "c": 1\n  }\n ],\n "d": [1, 2]\n}\n]';
    expect(findRegions(value).map((r) => [value[r.start - 1], value[r.end], JSON.parse(r.path)])).toEqual([
      ["{", "}", ["#0"]],
      ["[", "]", ["#0", "a"]],
      ["{", "}", ["#0", "a", "1"]],
    ]);
  });

  it("ends an unterminated string at the end of its line and ignores a closing bracket of the wrong kind", () => {
    const value = '[\n "open ]\n ]\n}';
    const regions = findRegions(value);
    expect(regions).toHaveLength(1);
    expect(value.slice(regions[0].start - 1, regions[0].end + 1)).toBe('[\n "open ]\n ]');
  });
});

describe("shown text", () => {
  it("hides the inside of outermost folds; inner and overlapping folds go with the earliest", () => {
    const state = folded(CONFIG, '"servers": ', '"a": ');
    expect(buildShown(state.value, state.folds).text).toBe('{\n  "servers": {…},\n  "x": "{["\n}');
    const overlapping = { start: state.folds[0].start + 2, end: CONFIG.length - 1 };
    expect(buildShown(CONFIG, [...state.folds, overlapping]).text).toBe('{\n  "servers": {…},\n  "x": "{["\n}');
  });

  it("copies the full hidden text of a selection", () => {
    const state = folded(CONFIG, '"servers": ');
    const shown = buildShown(state.value, state.folds).text;
    const from = shown.indexOf('  "servers"');
    const to = shown.indexOf("\n", from) + 1;
    expect(selectedValue(state, from, to)).toBe(CONFIG.slice(CONFIG.indexOf('  "servers"'), CONFIG.indexOf('  "x"')));
  });
});

describe("applyEdit", () => {
  const state = folded(CONFIG, '"servers": ');
  const shown = buildShown(state.value, state.folds).text; // '{\n  "servers": {…},\n  "x": "{["\n}'
  const ellipsis = shown.indexOf("…");
  const edit = (from: number, to: number, insert: string) =>
    applyEdit(state, shown.slice(0, from) + insert + shown.slice(to), from + insert.length);

  it("deleting the ellipsis opens the fold instead and puts the caret at the change", () => {
    const result = edit(ellipsis, ellipsis + 1, "");
    expect(result).toMatchObject({ value: CONFIG, folds: [], applied: false });
    expect(result.caret).toBe(ellipsis);
  });

  it("replacing a whole folded region, brackets included, removes it with its hidden text", () => {
    const result = edit(ellipsis - 1, ellipsis + 2, "null");
    expect(result.value).toBe('{\n  "servers": null,\n  "x": "{["\n}');
    expect(result.folds).toEqual([]);
    expect(result.applied).toBe(true);
  });

  it.each([
    ["typing after the fold shifts it", ellipsis + 2, ellipsis + 2, " ", CONFIG.replace('},\n  "x"', '} ,\n  "x"'), 1],
    ["typing before the fold shifts it", 1, 1, " ", CONFIG.replace("{\n", "{ \n"), 1],
    ["typing at the end leaves it", shown.length, shown.length, "\n", `${CONFIG}\n`, 1],
    [
      "deleting its closing bracket opens it and applies",
      ellipsis + 1,
      ellipsis + 2,
      "",
      CONFIG.replace("  },", "  ,"),
      0,
    ],
    [
      "typing between bracket and ellipsis opens it and inserts at its start",
      ellipsis,
      ellipsis,
      "x",
      CONFIG.replace('"servers": {', '"servers": {x'),
      0,
    ],
  ])("%s", (_name, from, to, insert, value, folds) => {
    const result = edit(from, to, insert);
    expect(result.value).toBe(value);
    expect(result.folds).toHaveLength(folds);
    if (folds)
      expect(result.value.slice(result.folds[0].start - 1, result.folds[0].end + 1)).toBe(
        CONFIG.slice(state.folds[0].start - 1, state.folds[0].end + 1),
      );
    expect(result.applied).toBe(true);
  });

  it("takes the change at the caret when the texts alone are ambiguous", () => {
    const value = "[\n 1\n]\naa";
    const s = folded(value, "");
    const text = buildShown(value, s.folds).text; // "[…]\naa"
    const result = applyEdit(s, `${text.slice(0, 5)}a${text.slice(5)}`, 6);
    expect(result.value).toBe("[\n 1\n]\naaa");
    expect(result.caret).toBe(6);
  });

  it("a selection that spans the ellipsis without its brackets opens every fold it touches", () => {
    const two = '[\n {\n  "a": 1\n },\n {\n  "b": 2\n }\n]';
    const s = folded(two, "[\n ", "},\n ");
    const text = buildShown(two, s.folds).text; // '[\n {…},\n {…}\n]'
    const from = text.indexOf("…");
    const to = text.lastIndexOf("…") + 1;
    const result = applyEdit(s, text.slice(0, from) + text.slice(to), from);
    expect(result).toMatchObject({ value: two, folds: [], applied: false });
  });
});

describe("fold toggles, outside changes and undo", () => {
  it("gutter marks name shown lines; toggling puts the caret after the bracket", () => {
    const open = { value: CONFIG, folds: [] };
    expect(gutterMarks(open, findRegions(CONFIG)).map((m) => [m.line, m.closed])).toEqual([
      [1, false],
      [2, false],
      [3, false],
    ]);
    const closed = toggleFold(open, region(CONFIG, '"servers": '));
    expect(gutterMarks(closed, findRegions(CONFIG)).map((m) => [m.line, m.closed])).toEqual([
      [1, false],
      [2, true],
    ]);
    expect(buildShown(closed.value, closed.folds).text.slice(0, closed.caret)).toBe('{\n  "servers": {');
    expect(toggleFold(closed, region(CONFIG, '"servers": ')).folds).toEqual([]);
  });

  it("keeps folds whose paths still exist after an outside change", () => {
    const state = folded(CONFIG, '"a": ');
    const next =
      '{\n  "new": [\n    0\n  ],\n  "servers": {\n    "a": [\n      3\n    ],\n    "b": [\n      4\n    ]\n  }\n}';
    const kept = keepFolds(CONFIG, state.folds, next);
    expect(kept).toEqual([region(next, '"a": ')]);
    expect(keepFolds(CONFIG, state.folds, '{"servers": {}}')).toEqual([]);
  });

  it("remembers shown texts with folds so the platform's undo brings them back", () => {
    const history = new FoldHistory(2);
    const state = folded(CONFIG, '"servers": ');
    const text = buildShown(state.value, state.folds).text;
    history.remember(text, state);
    history.remember("no folds", { value: "no folds", folds: [] });
    expect(history.recall(text)).toEqual(state);
    expect(history.recall("no folds")).toBeUndefined();
    history.remember("b", folded(CONFIG, '"a": '));
    history.remember("c", folded(CONFIG, '"a": '));
    expect(history.recall(text)).toBeUndefined();
  });
});
