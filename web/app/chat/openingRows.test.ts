import { describe, expect, it } from "vitest";
import { drawnFrom, nextOpeningStep, openingRows, STEP_MS, type OpeningRows } from "./openingRows";

const messages = (count: number, prefix = "m") => Array.from({ length: count }, (_, i) => ({ id: `${prefix}${i}` }));

/** Runs an opening to its end with the rows `shown` in view and each commit taking `tookMs`. */
function run(list: { id: string }[], shown: number[], tookMs: number): { froms: number[]; last: OpeningRows } {
  let state = openingRows("c", list);
  const froms = [drawnFrom(state, list)];
  for (let step = 0; step < 100; step++) {
    const next = nextOpeningStep(state, list, shown, tookMs);
    if (!next) return { froms, last: state };
    state = next;
    froms.push(drawnFrom(state, list));
  }
  throw new Error("the opening never ends");
}

describe("a chat's rows drawn when it opens", () => {
  const list = messages(100);
  const view = Array.from({ length: 12 }, (_, i) => 88 + i);

  it("draws the last message alone first, then the rows above it in view, more per task while tasks are short", () => {
    const { froms, last } = run(list, view, 1);
    expect(froms).toEqual([99, 97, 93, 88, 88, 0]);
    expect(last.done).toBe(true);
  });

  it("draws one row per task while tasks take longer than the aim", () => {
    const { froms } = run(list, view, STEP_MS * 4);
    expect(froms.slice(0, 12)).toEqual([99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 89, 88]);
    expect(froms.at(-1)).toBe(0);
  });

  it("keeps the step when a commit drew no new row (a redraw for rows measured)", () => {
    let state = openingRows("c", list);
    state = nextOpeningStep(state, list, view, STEP_MS * 4)!;
    expect(state).toMatchObject({ step: 1, from: "m98" });
    const again = nextOpeningStep(state, list, view, undefined)!;
    expect(again).toMatchObject({ step: 1, from: "m97" });
  });

  it("keeps the rows drawn by their message when earlier messages come in above them", () => {
    const cut = Array.from({ length: 30 }, (_, i) => ({ id: `w${9970 + i}` }));
    let state = openingRows("c", cut);
    state = nextOpeningStep(state, cut, [25, 26, 27, 28, 29], 1)!;
    expect(drawnFrom(state, cut)).toBe(27);
    const whole = [...messages(9970, "w"), ...cut];
    expect(drawnFrom(state, whole)).toBe(9997);
    // A message added below stays drawn too.
    expect(drawnFrom(state, [...whole, { id: "new" }])).toBe(9997);
  });

  it("ends once every row in view stayed drawn for one more check, or the opening's message is gone", () => {
    let state = openingRows("c", list);
    state = nextOpeningStep(state, list, [99], 1)!;
    expect(state).toMatchObject({ settled: true, done: false });
    expect(nextOpeningStep(state, list, [98, 99], 1)).toMatchObject({ settled: false, done: false });
    expect(nextOpeningStep(state, list, [99], 1)).toMatchObject({ done: true });
    expect(nextOpeningStep(state, messages(50, "x"), [49], 1)).toMatchObject({ done: true });
    expect(nextOpeningStep({ ...state, done: true }, list, [0], 1)).toBeNull();
  });

  it("holds nothing back in an empty chat, nor in what it gets later", () => {
    const state = openingRows("c", []);
    expect(state.done).toBe(true);
    expect(drawnFrom(state, messages(3))).toBe(0);
  });
});
