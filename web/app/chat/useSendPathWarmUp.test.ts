import { describe, expect, it, vi } from "vitest";
import { ComposerDraft } from "./composerDraft";
import { warmSendPathOnFirstText } from "./useSendPathWarmUp";

describe("the send path's code read with the first text of a draft", () => {
  it.each([
    { typed: [], loads: 0 },
    { typed: [" ", "\n"], loads: 0 },
    { typed: [" ", "c", "ci", "cia"], loads: 1 },
    { typed: ["c", "", "c"], loads: 1 },
  ])("typing $typed loads it $loads time(s)", ({ typed, loads }) => {
    const draft = new ComposerDraft();
    const load = vi.fn(() => Promise.resolve());
    warmSendPathOnFirstText(draft, load);
    for (const text of typed) draft.setText(text);
    expect(load).toHaveBeenCalledTimes(loads);
  });

  it("loads nothing once the page is gone, and a failed load is left to the send", async () => {
    const gone = new ComposerDraft();
    const unused = vi.fn(() => Promise.resolve());
    warmSendPathOnFirstText(gone, unused)();
    gone.setText("ciao");
    expect(unused).not.toHaveBeenCalled();

    const draft = new ComposerDraft();
    const failing = vi.fn(() => Promise.reject(new Error("rete assente")));
    warmSendPathOnFirstText(draft, failing);
    draft.setText("ciao");
    await Promise.resolve();
    expect(failing).toHaveBeenCalledTimes(1);
  });
});
