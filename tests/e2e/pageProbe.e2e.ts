// The page probe that end-to-end tests and benchmarks run scripts with: it gives back what the
// script returned and leaves nothing of its run in the temporary folder.
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, expect, it } from "vitest";
import { runInPage } from "../support/pageProbe";

const outerTmp = process.env.TMPDIR;
let privateTmp: string | undefined;

afterEach(() => {
  if (outerTmp === undefined) delete process.env.TMPDIR;
  else process.env.TMPDIR = outerTmp;
  if (privateTmp) rmSync(privateTmp, { recursive: true, force: true });
  privateTmp = undefined;
});

it("returns the script's value and removes the folders of its run", async () => {
  privateTmp = mkdtempSync(join(tmpdir(), "probe-tmp-"));
  process.env.TMPDIR = privateTmp;
  const { value } = await runInPage<number>("return 6 * 7;");
  expect(value).toBe(42);
  expect(readdirSync(privateTmp)).toEqual([]);
}, 120_000);
