// When a turn's first record reaches the chat file, on a clock of the test's own: the person's
// message waits for the answer to begin, or at most the wait, never less; what is stored then
// is the newest record the recorder holds.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatMessage, ChatRecord } from "../storage/records";
import { createTurnRecorder, FIRST_SAVE_WAIT_MS } from "./turnRecorder";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const question: ChatMessage = { id: "u1", role: "user", content: "Ciao", createdAt: 1 };
const record = (...messages: ChatMessage[]): ChatRecord => ({
  id: "c",
  title: "C",
  messages,
  createdAt: 1,
  updatedAt: 1,
});
const answer = (extra: object): ChatMessage => ({
  id: "a1",
  role: "assistant",
  content: "",
  model: "m",
  createdAt: 2,
  ...extra,
});
const withQuestion = record(question);
const answerBegun = record(question, answer({ content: "Ec" }));

function recorder() {
  const saved: ChatRecord[] = [];
  const turn = createTurnRecorder(async (r) => (saved.push(r), r));
  const ids = () => saved.map((r) => r.messages.map((m) => m.id));
  return { turn, saved, ids };
}

describe("the first save of a turn", () => {
  it("comes no sooner than the wait when no answer begins", async () => {
    const { turn, ids } = recorder();
    turn.update(withQuestion);
    turn.request();
    await vi.advanceTimersByTimeAsync(FIRST_SAVE_WAIT_MS - 1);
    expect(ids()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(ids()).toEqual([["u1"]]);
  });

  it("comes as soon as the answer to the request begins, holding what there is of it", async () => {
    const { turn, ids } = recorder();
    turn.update(withQuestion);
    await vi.advanceTimersByTimeAsync(10);
    // An answer before any request (a record the turn made itself) does not start the save.
    turn.update(answerBegun);
    expect(ids()).toEqual([]);
    turn.request();
    turn.update(answerBegun);
    await vi.advanceTimersByTimeAsync(0);
    expect(ids()).toEqual([["u1", "a1"]]);
  });

  it.each([
    ["a multi-agent plan waiting to be accepted", answer({ multi: { status: "proposal", tasks: [], startedAt: 2 } })],
    ["an answer already begun", answer({ content: "Ecco" })],
  ])("stores the newest record it holds when its wait ends: %s", async (_, newest) => {
    const { turn, saved, ids } = recorder();
    turn.update(withQuestion);
    // The coordinator answers at once, before the wait is over; nothing else comes after it.
    turn.update(record(question, newest));
    await vi.advanceTimersByTimeAsync(FIRST_SAVE_WAIT_MS);
    expect(ids()).toEqual([["u1", "a1"]]);
    expect(saved[0].messages[1]).toEqual(newest);
  });
});
