// The end-to-end bridge page (tests/e2e/bridge-page) spells command names of its own: each is a
// command the bridge declares, one of the test shell's own (native/e2e/gui_e2e_main.cpp), or one
// of the names it sends to see them declined.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { declaredCommand } from "../support/bridgeArgs";

const page = join(__dirname, "bridge-page");
const scripts = readdirSync(page).filter((name) => name.endsWith(".js"));
const called = new Set(
  scripts.flatMap((name) =>
    [...readFileSync(join(page, name), "utf8").matchAll(/\b(?:call|rawCall|callBody)\("([^"]+)"/g)].map((m) => m[1]),
  ),
);
const testCommands = new Set(
  [...readFileSync(join(__dirname, "../../native/e2e/gui_e2e_main.cpp"), "utf8").matchAll(/\{"(test_\w+)", /g)].map(
    (m) => m[1],
  ),
);
const declined = ["fs_List", "fs_lis"];

describe("the end-to-end bridge page", () => {
  it("calls only declared commands, the test shell's own and the names it expects declined", () => {
    expect(called.size).toBeGreaterThan(20);
    const unknown = [...called].filter(
      (name) => !declaredCommand(name) && !testCommands.has(name) && !declined.includes(name),
    );
    expect(unknown).toEqual([]);
    for (const name of declined) expect(called.has(name) && !declaredCommand(name)).toBe(true);
  });
});
