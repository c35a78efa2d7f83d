import { describe, expect, it } from "vitest";
import { enqueueWrite } from "./writeQueue";

const tick = () => new Promise((resolve) => setTimeout(resolve, 1));

describe("enqueueWrite", () => {
  it("runs jobs one after the other in call order; a failure reaches only its caller", async () => {
    const events: string[] = [];
    const job = (name: string, outcome: "ok" | "fail" | "throw") => async () => {
      events.push(`start ${name}`);
      if (outcome === "throw") throw new Error(`${name} failed at once`);
      await tick();
      events.push(`end ${name}`);
      if (outcome === "fail") throw `${name} failed`;
      return name;
    };
    const results = await Promise.allSettled([
      enqueueWrite(job("a", "ok")),
      enqueueWrite(job("b", "fail")),
      enqueueWrite(job("c", "throw")),
      enqueueWrite(job("d", "ok")),
    ]);
    expect(events).toEqual(["start a", "end a", "start b", "end b", "start c", "start d", "end d"]);
    expect(results).toEqual([
      { status: "fulfilled", value: "a" },
      { status: "rejected", reason: "b failed" },
      { status: "rejected", reason: new Error("c failed at once") },
      { status: "fulfilled", value: "d" },
    ]);
  });
});
