// When a turn's first record reaches the chat file, on a clock of the test's own: the person's
// message waits for the answer to begin, or at most the wait, never less.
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
const withQuestion = record(question);
const answerBegun = record(question, { id: "a1", role: "assistant", content: "Ec", model: "m", createdAt: 2 });

function recorder() {
  const saved: number[] = [];
  const turn = createTurnRecorder(async (r) => (saved.push(r.messages.length), r));
  return { turn, saved };
}

describe("the first save of a turn", () => {
  it("comes no sooner than the wait when no answer begins", async () => {
    const { turn, saved } = recorder();
    turn.update(withQuestion);
    turn.request();
    await vi.advanceTimersByTimeAsync(FIRST_SAVE_WAIT_MS - 1);
    expect(saved).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(saved).toEqual([1]);
  });

  it("comes as soon as the answer to the request begins, holding the message alone", async () => {
    const { turn, saved } = recorder();
    turn.update(withQuestion);
    await vi.advanceTimersByTimeAsync(10);
    // An answer before any request (a record the turn made itself) does not start the save.
    turn.update(answerBegun);
    expect(saved).toEqual([]);
    turn.request();
    turn.update(answerBegun);
    await vi.advanceTimersByTimeAsync(0);
    expect(saved).toEqual([1]);
  });
});
