// The "@" menu's files in a work folder past the listing cap.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import { rankByQuery } from "./composerTokens";
import { mentionFiles } from "./mentionFiles";

let facade: NodeFacade;
let work: string;
let calls: number;
let lister: Pick<NodeFacade, "listPaths">;
beforeEach(() => {
  facade = createNodeFacade();
  work = mkdtempSync(join(tmpdir(), "pelmora-mention-"));
  calls = 0;
  lister = {
    listPaths: (...args) => {
      calls++;
      return facade.listPaths(...args);
    },
  };
  // 3 folders of 10 files, then the one file "zeta.md": 31 files, 5 to an answer.
  for (const dir of ["a", "b", "c"]) {
    mkdirSync(join(work, dir));
    for (let i = 0; i < 10; i++) writeFileSync(join(work, dir, `f${i}.txt`), "");
  }
  writeFileSync(join(work, "zeta.md"), "");
  facade.pathsCap = 5;
});
afterEach(() => {
  facade.dispose();
  rmSync(work, { recursive: true, force: true });
});

const ENOUGH = 4;

describe("the files of the @ menu", () => {
  it.each([
    { query: "", shown: ["a/f0.txt", "a/f1.txt", "a/f2.txt", "a/f3.txt"], whole: false },
    { query: "b/f", shown: ["b/f0.txt", "b/f1.txt", "b/f2.txt", "b/f3.txt"], whole: false },
    { query: "ZETA", shown: ["zeta.md"], whole: true },
    { query: "nessuno", shown: [], whole: true },
  ])("typing «$query» reads as far as it needs", async ({ query, shown, whole }) => {
    const reader = mentionFiles(lister, work);
    const seen: number[] = [];
    await reader.readFor(query, ENOUGH, (files) => seen.push(files.length));
    const ranked = rankByQuery(reader.files(), query, (path) => path, ENOUGH);
    expect(ranked.filter((path) => path.toLowerCase().includes(query.toLowerCase()))).toEqual(shown);
    expect(reader.complete()).toBe(whole);
    expect(reader.files().length).toBe(whole ? 31 : Math.max(...seen));
    if (!whole) expect(reader.files().length).toBeLessThan(20);
  });

  it("finds a file past the cap and keeps what was read for the next word", async () => {
    const reader = mentionFiles(lister, work);
    await reader.readFor("", ENOUGH, () => undefined);
    const first = calls;
    await reader.readFor("zeta", ENOUGH, () => undefined);
    expect(reader.files()).toContain("zeta.md");
    expect(reader.complete()).toBe(true);
    expect(new Set(reader.files()).size).toBe(31);
    expect(calls).toBeGreaterThan(first);
    const before = calls;
    await reader.readFor("f9", ENOUGH, () => undefined);
    expect(calls).toBe(before);
  });

  it("stops reading when the word is given up", async () => {
    const reader = mentionFiles(lister, work);
    const stop = new AbortController();
    let atStop = 0;
    const giveUp = () => {
      atStop = calls;
      stop.abort();
    };
    await reader.readFor("nessuno", ENOUGH, giveUp, stop.signal);
    expect(calls).toBe(atStop);
    expect(reader.complete()).toBe(false);
  });

  it("reads ahead in the background up to its bound, telling the watchers after each page", async () => {
    const reader = mentionFiles(lister, work);
    let pages = 0;
    const unwatch = reader.watch(() => pages++);
    reader.readAhead(12);
    await vi.waitFor(() => expect(reader.files().length).toBeGreaterThanOrEqual(12), { timeout: 30_000 });
    // The pages already asked for settle, and nothing more is read past the bound.
    await new Promise((done) => setTimeout(done, 50));
    const read = calls;
    await new Promise((done) => setTimeout(done, 50));
    expect(calls).toBe(read);
    expect(reader.complete()).toBe(false);
    expect(pages).toBeGreaterThan(0);
    expect(reader.offer("b/f", ENOUGH)).toEqual(rankByQuery(reader.files(), "b/f", (path) => path, ENOUGH));
    unwatch();
    const seen = pages;
    reader.readAhead();
    await vi.waitFor(() => expect(reader.complete()).toBe(true), { timeout: 30_000 });
    expect(pages).toBe(seen);
    expect(reader.offer("zeta", ENOUGH)).toEqual(["zeta.md"]);
  });

  it("reading ahead asks for the next page before indexing the one read, and never past the bound", async () => {
    const reader = mentionFiles(lister, work);
    const askedAtPage: number[] = [];
    reader.watch(() => askedAtPage.push(calls));
    reader.readAhead(12);
    await vi.waitFor(() => expect(reader.files().length).toBeGreaterThanOrEqual(12), { timeout: 30_000 });
    await new Promise((done) => setTimeout(done, 50));
    // Pages of 5: the second and third are asked for while the first and second are indexed;
    // the third reaches the bound, so no fourth is asked for.
    expect(askedAtPage).toEqual([2, 3, 3]);
    expect(calls).toBe(3);
  });

  it("a page asked for early that fails keeps what was read and rejects the word waiting", async () => {
    let asked = 0;
    const failsSecond: Pick<NodeFacade, "listPaths"> = {
      listPaths: (...args) => (++asked === 1 ? facade.listPaths(...args) : Promise.reject("Permesso negato")),
    };
    const reader = mentionFiles(failsSecond, work);
    reader.readAhead(12);
    await expect(reader.readFor("nessuno", ENOUGH, () => undefined)).rejects.toBe("Permesso negato");
    expect(reader.files()).toHaveLength(5);
    expect(reader.complete()).toBe(true);
  });

  it("two words waiting at once share the pages, and one given up leaves the other waiting", async () => {
    const reader = mentionFiles(lister, work);
    const stop = new AbortController();
    const givenUp = reader.readFor("nessuno", ENOUGH, () => stop.abort(), stop.signal);
    const zeta = reader.readFor("zeta", 1, () => undefined);
    await givenUp;
    await zeta;
    expect(reader.offer("zeta", ENOUGH)).toEqual(["zeta.md"]);
    expect(new Set(reader.files()).size).toBe(reader.files().length);
  });

  it("a listing that fails keeps what was read and rejects that call", async () => {
    const failing = {
      listPaths: async () => {
        throw "Permesso negato";
      },
    };
    const reader = mentionFiles(failing, work);
    await expect(reader.readFor("", ENOUGH, () => undefined)).rejects.toBe("Permesso negato");
    expect(reader.files()).toEqual([]);
    await reader.readFor("x", ENOUGH, () => undefined);
    expect(reader.complete()).toBe(true);
  });
});
