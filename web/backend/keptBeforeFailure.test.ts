import { describe, expect, it } from "vitest";
import { keptBeforeFailure } from "./keptBeforeFailure";

const bytes = (text: string) => new TextEncoder().encode(text);

/** A stream that hands over `pieces`, then fails in a later task, as the engine's load does. */
function failingAfter(...pieces: string[]): ReadableStream<Uint8Array> {
  return new ReadableStream<Uint8Array>({
    start(controller) {
      for (const piece of pieces) controller.enqueue(bytes(piece));
      setTimeout(() => controller.error(new TypeError("Load failed")), 0);
    },
  });
}

/** Reads after a pause (a reader busy elsewhere), then on: the text that came and the failure. */
async function readLate(stream: ReadableStream<Uint8Array>): Promise<{ text: string; error?: unknown }> {
  await new Promise((done) => setTimeout(done, 20));
  const reader = stream.getReader();
  let text = "";
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return { text };
      text += new TextDecoder().decode(value);
    }
  } catch (error) {
    return { text, error };
  }
}

describe("an answer's body cut after some pieces", () => {
  it("hands a late reader every piece before the failure (a plain stream drops them)", async () => {
    const plain = await readLate(failingAfter("Mezza ", "risposta"));
    expect(plain.text).toBe("");
    const kept = await readLate(keptBeforeFailure(failingAfter("Mezza ", "risposta")));
    expect(kept.text).toBe("Mezza risposta");
    expect(kept.error).toBeInstanceOf(TypeError);
  });

  it("ends as the body ends, and cancelling it cancels the body", async () => {
    const whole = new ReadableStream<Uint8Array>({
      start(controller) {
        controller.enqueue(bytes("intera"));
        controller.close();
      },
    });
    expect(await readLate(keptBeforeFailure(whole))).toEqual({ text: "intera" });
    let cancelled: unknown;
    const open = new ReadableStream<Uint8Array>({ cancel: (reason) => void (cancelled = reason) });
    await keptBeforeFailure(open).cancel("basta");
    expect(cancelled).toBe("basta");
  });

  it("takes a body that ended as whole only when its ending says so, the pieces first", async () => {
    const ended = () =>
      new ReadableStream<Uint8Array>({
        start(controller) {
          controller.enqueue(bytes("Mezza "));
          controller.enqueue(bytes("risposta"));
          controller.close();
        },
      });
    const cut = new TypeError("Trasferimento interrotto");
    expect(await readLate(keptBeforeFailure(ended(), async () => cut))).toEqual({ text: "Mezza risposta", error: cut });
    expect(await readLate(keptBeforeFailure(ended(), async () => undefined))).toEqual({ text: "Mezza risposta" });
    const unknown = await readLate(keptBeforeFailure(ended(), () => Promise.reject(new TypeError("Load failed"))));
    expect(unknown.text).toBe("Mezza risposta");
    expect(unknown.error).toBeInstanceOf(TypeError);
  });
});
