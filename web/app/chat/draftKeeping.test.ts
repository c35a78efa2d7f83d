import { describe, expect, it } from "vitest";
import { ComposerDraft } from "./composerDraft";
import { DRAFT_KEEP_LIMIT, DRAFT_KEEP_MS, keepDraftBeside, recoverDraft, type DraftTimers } from "./draftKeeping";

/** Timers moved by hand: `advance(ms)` runs what falls due. */
function manualTimers() {
  let now = 0;
  let next = 1;
  const due = new Map<number, { at: number; run: () => void }>();
  const timers: DraftTimers = {
    setTimeout: (run, ms) => (due.set(next, { at: now + ms, run }), next++),
    clearTimeout: (id) => void due.delete(id as number),
  };
  const advance = (ms: number) => {
    now += ms;
    for (const [id, t] of [...due]) {
      if (t.at > now) continue;
      due.delete(id);
      t.run();
    }
  };
  return { timers, advance };
}

describe("keepDraftBeside", () => {
  it("keeps the draft a moment after the last keystroke, with its chat, and empties it at the end", () => {
    const draft = new ComposerDraft();
    const kept: [string | null, string][] = [];
    const { timers, advance } = manualTimers();
    let chat = "c1";
    const keeper = keepDraftBeside(
      draft,
      () => chat,
      async (c, t) => void kept.push([c, t]),
      timers,
    );
    for (const text of ["C", "Ci", "Cia", "Ciao"]) {
      draft.setText(text);
      advance(DRAFT_KEEP_MS / 2);
    }
    expect(kept).toEqual([]);
    advance(DRAFT_KEEP_MS);
    expect(kept).toEqual([["c1", "Ciao"]]);
    // The caret alone, or the same text again, keeps nothing new.
    draft.setCaret(1);
    draft.setText("Ciao");
    advance(DRAFT_KEEP_MS);
    // Another chat shown: the draft goes with it.
    chat = "c2";
    keeper.chatChanged();
    advance(DRAFT_KEEP_MS);
    draft.setText("x".repeat(DRAFT_KEEP_LIMIT + 10));
    advance(DRAFT_KEEP_MS);
    keeper.stop();
    draft.setText("dopo");
    advance(DRAFT_KEEP_MS);
    expect(kept.map(([c, t]) => [c, t.length])).toEqual([
      ["c1", 4],
      ["c2", 4],
      ["c2", DRAFT_KEEP_LIMIT],
      ["c2", 0],
    ]);
  });
});

describe("recoverDraft", () => {
  const texts = { reloaded: (reason: string, back: boolean) => `${reason}|${back}` };

  async function recover(recovery: { lost: string | null; chat: string; text: string }, typed = "") {
    const draft = new ComposerDraft();
    draft.setText(typed);
    const seen: string[] = [];
    await recoverDraft(
      recovery,
      draft,
      {
        currentChat: () => "nuova",
        openChat: async (id) => void seen.push(`open ${id}`),
        showInfo: (text) => void seen.push(`info ${text}`),
      },
      texts,
    );
    return { text: draft.text, seen };
  }

  it("puts the draft back in its chat and says why the page was loaded again", async () => {
    expect(await recover({ lost: "memoria esaurita", chat: "c1", text: "bozza" })).toEqual({
      text: "bozza",
      seen: ["open c1", "info memoria esaurita|true"],
    });
    expect(await recover({ lost: "interrotta", chat: "", text: "" })).toEqual({
      text: "",
      seen: ["info interrotta|false"],
    });
    // What the person has written since stays.
    expect(await recover({ lost: "interrotta", chat: "nuova", text: "bozza" }, "nuovo testo")).toEqual({
      text: "nuovo testo",
      seen: ["info interrotta|false"],
    });
  });

  it("does nothing on the window's first page", async () => {
    expect(await recover({ lost: null, chat: "c1", text: "vecchia" })).toEqual({ text: "", seen: [] });
  });
});
