import { describe, expect, it } from "vitest";
import { injectedCall, pointShape } from "./killPoints";

// strace splits a call in two when another thread's line comes between its start and its end;
// the end of a call killed on entry is then only on the "resumed" line.
describe("where an injection landed", () => {
  const point = `write(37</w/lavoro/note/#11961001>(deleted), "la versi"..., 2400) = 2400`;
  const cases: [string, string][] = [
    ["whole", `[pid 28834] write(37</w/lavoro/note/#11961010>(deleted), "la versi"..., 2400) = ?\n`],
    [
      "split by another thread's line",
      [
        `[pid 28834] write(37</w/lavoro/note/#11961010>(deleted), "la versi"..., 2400 <unfinished ...>`,
        `[pid 28739] +++ killed by SIGKILL +++`,
        `[pid 28834] <... write resumed>)        = ?`,
        `[pid 28834] +++ killed by SIGKILL +++`,
      ].join("\n"),
    ],
    [
      "an injected error, split",
      [
        `[pid 7] write(37</w/lavoro/note/#1>(deleted), "la versi"..., 2400 <unfinished ...>`,
        `[pid 8] fsync(12</w/x> <unfinished ...>`,
        `[pid 7] <... write resumed>) = -1 ENOSPC (No space left on device) (INJECTED)`,
        `[pid 8] <... fsync resumed>) = 0`,
      ].join("\n"),
    ],
  ];
  it.each(cases)("is found when the call is %s", (_, log) => {
    const hit = injectedCall(log);
    expect(hit).not.toBeNull();
    expect(pointShape(hit ?? "")).toBe(pointShape(point));
  });

  it("keeps a call's arguments whole when the cut falls between them", () => {
    const log = [`[pid 7] pwrite64(37</w/a>, <unfinished ...>`, `[pid 7] <... pwrite64 resumed>"x", 1, 0) = ?`].join(
      "\n",
    );
    expect(injectedCall(log)).toBe(`pwrite64(37</w/a>, "x", 1, 0) = ?`);
  });

  it("is nothing when every call ended as it would", () => {
    const log = [
      `[pid 7] write(37</w/a>, "x", 1 <unfinished ...>`,
      `[pid 8] fsync(12</w/x>) = 0`,
      `[pid 7] <... write resumed>) = 1`,
    ].join("\n");
    expect(injectedCall(log)).toBeNull();
  });
});
