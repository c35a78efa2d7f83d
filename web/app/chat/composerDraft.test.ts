import { describe, expect, it, vi } from "vitest";
import { ComposerDraft } from "./composerDraft";

describe("composer draft", () => {
  it.each([
    { name: "caret at the end by default", text: "ciao", caret: undefined, expected: 4 },
    { name: "caret where asked", text: "ciao mondo", caret: 2, expected: 2 },
    { name: "empty text", text: "", caret: undefined, expected: 0 },
  ])("setText: $name", ({ text, caret, expected }) => {
    const draft = new ComposerDraft();
    draft.setText(text, caret);
    expect(draft.current()).toEqual({ text, caret: expected, menuHidden: false });
  });

  it("shows a hidden menu again once the text changes", () => {
    const draft = new ComposerDraft();
    draft.setText("/he");
    draft.hideMenu();
    expect(draft.current().menuHidden).toBe(true);
    draft.setText("/hel");
    expect(draft.current().menuHidden).toBe(false);
  });

  it("tells its listeners of real changes only and keeps its snapshot between them", () => {
    const draft = new ComposerDraft();
    const listener = vi.fn();
    const stop = draft.subscribe(listener);
    const before = draft.current();
    draft.setCaret(0);
    draft.hideMenu();
    draft.hideMenu();
    expect(listener).toHaveBeenCalledTimes(1);
    expect(draft.current()).not.toBe(before);
    const hidden = draft.current();
    draft.setCaret(0);
    expect(draft.current()).toBe(hidden);
    stop();
    draft.setText("a");
    expect(listener).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["", true],
    ["  \n ", true],
    [" a ", false],
  ])("isBlank(%j) is %s", (text, blank) => {
    const draft = new ComposerDraft();
    draft.setText(text);
    expect(draft.isBlank()).toBe(blank);
  });
});
