import { describe, expect, it } from "vitest";
import { loadShellSyntax } from "./shellSyntax";

describe("loadShellSyntax", () => {
  // Several approvals services (a headless run's, a window's) may load at the same moment.
  it("loads for several callers at once, each with a parser that reads", async () => {
    const loads = await Promise.allSettled(Array.from({ length: 8 }, () => loadShellSyntax()));
    expect(loads.map((l) => (l.status === "rejected" ? String(l.reason) : "ok"))).toEqual(Array(8).fill("ok"));
    for (const load of loads) {
      const tree = (load as PromiseFulfilledResult<Awaited<ReturnType<typeof loadShellSyntax>>>).value.parse("ls -l");
      expect(tree?.rootNode.type).toBe("program");
      tree?.delete();
    }
  });
});
