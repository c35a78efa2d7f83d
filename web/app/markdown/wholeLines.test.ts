// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { LONG_RUN, addBreakOpportunities } from "./longRuns";
import { renderMarkdown } from "./render";
import { isFixedAdvance, layOutInLines, partLengths } from "./wholeLines";

describe("runs laid out in whole lines", () => {
  it.each([
    ["letters, digits and signs", "aZ09+/=_-~!{}", true],
    ["a space", "ab cd", false],
    ["a tab", "ab\tcd", false],
    ["an accented letter", "perché", false],
    ["a combining accent", "e\u0301", false],
    ["a wide character", "日本", false],
    ["an emoji", "\u{1f600}", false],
  ])("%s: one advance each is %s", (_name, text, expected) => {
    expect(isFixedAdvance(text)).toBe(expected);
  });

  it.each([
    // length, per line, part size: lengths of the parts
    [1_000, 100, 400, [400, 400, 200]],
    [1_000, 97, 400, [388, 388, 224]],
    [800, 100, 400, [400, 400]],
    [50, 100, 400, [50]],
    // A line longer than a part: a part is one line.
    [1_000, 300, 200, [300, 300, 300, 100]],
  ])("%i characters, %i to a line, parts of about %i: %j", (length, perLine, partChars, expected) => {
    const parts = partLengths(length, perLine, partChars);
    expect(parts).toEqual(expected);
    // Every part but the last ends where a line ends.
    for (const part of parts.slice(0, -1)) expect(part % perLine).toBe(0);
  });

  it("leaves a run it cannot measure (nothing laid out here) to the break opportunities, text unchanged", () => {
    const run = "x".repeat(LONG_RUN * 3);
    const box = document.createElement("div");
    document.body.append(box);
    box.innerHTML = renderMarkdown(`prima\n\n${run}\n\nfine`);
    const stop = layOutInLines(box);
    addBreakOpportunities(box);
    stop();
    expect(box.querySelectorAll(".run-lines, .run-in-lines").length).toBe(0);
    expect(box.querySelectorAll("p")[1].textContent).toBe(run);
    expect(box.querySelectorAll("wbr").length).toBeGreaterThan(0);
    box.remove();
  });
});
