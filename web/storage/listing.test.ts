// Whole listings past the listing cap, on real folders through the Node test facade.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import { listFolder, listTree, walkFolder, walkPaths } from "./listing";

let facade: NodeFacade;
let work: string;
beforeEach(() => {
  facade = createNodeFacade();
  work = mkdtempSync(join(tmpdir(), "pelmora-listing-"));
});
afterEach(() => {
  facade.dispose();
  rmSync(work, { recursive: true, force: true });
});

/** Creates the files (a trailing "/" makes an empty folder). */
function plant(paths: readonly string[]): void {
  for (const path of paths) {
    const full = join(work, path);
    if (path.endsWith("/")) mkdirSync(full, { recursive: true });
    else {
      mkdirSync(join(full, ".."), { recursive: true });
      writeFileSync(full, "x");
    }
  }
}

const many = (prefix: string, n: number) =>
  Array.from({ length: n }, (_, i) => `${prefix}${String(i).padStart(2, "0")}`);

const trees: { name: string; paths: string[]; folder?: string; caps?: number[] }[] = [
  { name: "flat files", paths: many("f", 9) },
  { name: "one big sub-folder", paths: ["a.txt", ...many("big/f", 8), "z.txt"] },
  { name: "nested big folders", paths: [...many("a/b/f", 6), ...many("a/c/g", 5), "a/z", "b"] },
  { name: "empty folders, the last one last", paths: ["a/", "b/", "c/x", "d/", "e/"] },
  { name: "folders ending each page", paths: ["a/x", "a/y", "b/x", "b/y", "c/x", "c/y", "d"] },
  // An answer of one entry cannot tell whether a folder was entered: from two on it can.
  {
    name: "ignored folders listed, not entered",
    paths: ["a/node_modules/x", "a/z", "b", "node_modules/p/q", "z"],
    caps: [2, 3, 5],
  },
  { name: "a sub-folder listed alone", paths: [...many("src/f", 7), "other"], folder: "src" },
];

describe("a recursive listing read whole", () => {
  it.each(trees.flatMap((tree) => (tree.caps ?? [1, 2, 3, 5]).map((cap) => ({ ...tree, cap }))))(
    "$name, $cap entries per answer",
    async ({ paths, folder = "", cap }) => {
      plant(paths);
      const uncapped = (await facade.listPage(work, folder, true, "")).entries;
      facade.listingCap = cap;
      expect(await listTree(facade, work, folder)).toEqual(uncapped);
    },
  );

  it("stops asking once the reader stops", async () => {
    plant(many("f", 20));
    facade.listingCap = 5;
    let calls = 0;
    const counted = { listPage: (...args: Parameters<NodeFacade["listPage"]>) => (calls++, facade.listPage(...args)) };
    for await (const page of walkFolder(counted, work, "")) {
      expect(page.map((e) => e.name)).toEqual(many("f", 5));
      break;
    }
    expect(calls).toBe(1);
  });

  it("receives each entry about once, however the cap cuts the folders", async () => {
    plant([...many("a/f", 10), ...many("b/f", 10), ...many("c/f", 10)]);
    facade.listingCap = 5;
    let received = 0;
    const counted = {
      listPage: async (...args: Parameters<NodeFacade["listPage"]>) => {
        const page = await facade.listPage(...args);
        received += page.entries.length;
        return page;
      },
    };
    expect(await listTree(counted, work, "")).toHaveLength(33);
    expect(received).toBeLessThanOrEqual(33 + 3);
  });

  it("a missing folder is empty; a file fails", async () => {
    plant(["file.txt"]);
    expect(await listTree(facade, work, "nessuna")).toEqual([]);
    await expect(listTree(facade, work, "file.txt")).rejects.toBeTruthy();
  });
});

describe("the paths of a folder's files, page by page", () => {
  it.each(trees.flatMap((tree) => [1, 2, 3, 100].map((cap) => ({ ...tree, cap }))))(
    "$name, $cap paths per answer",
    async ({ paths, folder = "", cap }) => {
      plant(paths);
      const files = (await listTree(facade, work, folder)).filter((e) => !e.isDir).map((e) => e.path);
      facade.pathsCap = cap;
      const pages: string[][] = [];
      for await (const page of walkPaths(facade, work, folder)) pages.push(page);
      expect(pages.flat()).toEqual(files);
      expect(pages.length).toBe(Math.max(1, Math.ceil(files.length / cap)));
    },
  );

  it("ends when a page does not move on, and a failure reaches the reader", async () => {
    let calls = 0;
    const stuck = {
      listPaths: async () => (calls++, { paths: ["a"], complete: false }),
    };
    const pages: string[][] = [];
    for await (const page of walkPaths(stuck, work, "")) pages.push(page);
    expect(pages).toEqual([["a"], ["a"]]);
    expect(calls).toBe(2);
    const failing = { listPaths: async () => Promise.reject("Permesso negato") };
    await expect(walkPaths(failing, work, "").next()).rejects.toBe("Permesso negato");
  });
});

describe("one folder read whole", () => {
  it("answers every entry at any cap, folders included and not entered", async () => {
    plant([...many("f", 7), "sub/inner"]);
    facade.listingCap = 2;
    expect((await listFolder(facade, work, "")).map((e) => e.name)).toEqual([...many("f", 7), "sub"]);
  });

  it("ends when a page does not move on", async () => {
    let calls = 0;
    const stuck = {
      listPage: async () => {
        calls++;
        return { entries: [{ name: "a", path: "a", isDir: false, size: 1 }], complete: false };
      },
    };
    expect(await listFolder(stuck, work, "")).toHaveLength(2);
    expect(calls).toBe(2);
  });
});
