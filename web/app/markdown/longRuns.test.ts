// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { BREAK_STEP, LONG_RUN, addBreakOpportunities, breakOffsets, hasLongRun } from "./longRuns";
import { renderMarkdown } from "./render";

/** The text as the Markdown view shows it: the sanitised HTML, then the break opportunities. */
function rendered(text: string): HTMLElement {
  const box = document.createElement("div");
  box.innerHTML = renderMarkdown(text);
  addBreakOpportunities(box);
  return box;
}

const long = "x".repeat(LONG_RUN);

describe("long unbroken runs", () => {
  it.each([
    ["a run just under the limit", "y".repeat(LONG_RUN - 1), false],
    ["a run at the limit", long, true],
    ["long text of normal words", "parola ".repeat(1_000), false],
    ["a long run after words", `ciao ${long} fine`, true],
    ["a run cut by a no-break space", `${"x".repeat(600)}\u00a0${"x".repeat(600)}`, false],
  ])("%s", (_name, text, expected) => {
    expect(hasLongRun(text)).toBe(expected);
  });

  it("puts a break opportunity every step inside long runs only", () => {
    const text = `breve ${"x".repeat(LONG_RUN + 10)} breve`;
    const start = "breve ".length;
    expect(breakOffsets(text)).toEqual(
      Array.from({ length: Math.floor((LONG_RUN + 9) / BREAK_STEP) }, (_, i) => start + (i + 1) * BREAK_STEP),
    );
  });

  it.each([
    ["paragraph", long, "p", Math.floor((LONG_RUN - 1) / BREAK_STEP)],
    ["link text", `[${long}](https://example.test/)`, "a", Math.floor((LONG_RUN - 1) / BREAK_STEP)],
    ["inline code", "`" + long + "`", "code", Math.floor((LONG_RUN - 1) / BREAK_STEP)],
    ["code block", "```\n" + long + "\n```", "pre", 0],
    ["short text", "x".repeat(200), "p", 0],
  ])("%s: the text is unchanged, the <wbr> count as expected", (_name, text, selector, breaks) => {
    const box = rendered(text);
    expect(box.querySelector(selector)!.textContent).toContain(long.slice(0, 200));
    expect(box.textContent!.replace(/\s/g, "")).toBe(text.replace(/[`\n]|\[|\]\(https:\/\/example\.test\/\)/g, ""));
    expect(box.querySelectorAll("wbr").length).toBe(breaks);
    expect(box.querySelectorAll(".long-run").length).toBe(breaks > 0 ? 1 : 0);
  });

  it("still sanitises a message holding a long run", () => {
    const box = rendered(`${long} <img src=x onerror="alert(1)"> <script>alert(2)</script>`);
    expect(box.querySelector("img")!.getAttribute("onerror")).toBeNull();
    expect(box.querySelector("script")).toBeNull();
  });
});

describe("setext headings", () => {
  it.each([
    ["= underline", "Titolo\n===", "h1", "Titolo"],
    ["- underline", "Sezione\n---\n\naltro", "h2", "Sezione"],
    ["two lines then underline", "uno\ndue\n===", "h1", "unodue"],
    ["underline with trailing blanks", "Titolo\n=== \t\n", "h1", "Titolo"],
    ["no underline before the blank line", "testo\n\n===", "p", "testo"],
    ["a long line without underline", long, "p", long],
  ])("%s", (_name, text, selector, content) => {
    const node = rendered(text).querySelector(selector);
    expect(node, selector).not.toBeNull();
    expect(node!.textContent).toBe(content);
  });
});
