import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../../tests/support/node-facade";
import { parseMemoryItems } from "../../tools/memory";
import { applyMemoryEdit, editedItem, knownMemoryFolders, parseMemoryItemsInSlices } from "./memoryEdits";

describe("memory page folders", () => {
  it("offers each work folder once, picked ones too, sorted by last component", () => {
    const chats = [{ workspace: "/home/a/zeta" }, {}, { workspace: "" }, { workspace: "/home/a/zeta" }];
    const assistants = [{ workspace: "C:\\lavoro\\Alfa\\" }];
    const spaces = [{ workspace: "/srv/beta" }];
    expect(knownMemoryFolders([chats, assistants, spaces], ["/tmp/gamma", "/srv/beta"])).toEqual([
      "C:\\lavoro\\Alfa\\",
      "/srv/beta",
      "/tmp/gamma",
      "/home/a/zeta",
    ]);
    expect(knownMemoryFolders([[], [], []], [])).toEqual([]);
  });

  it.each([
    ["a new text", "vecchio", "  nuovo ", "nuovo"],
    ["a blank text", "vecchio", "   ", null],
    ["the same text", "vecchio", " vecchio ", null],
  ])("saves an edit of %s only when it changes the item", (_, previous, value, saved) => {
    expect(editedItem(previous, value)).toBe(saved);
  });
});

describe("memory items parsed in slices", () => {
  const big = `# Memoria di Pelmora\r\n\r\n${Array.from({ length: 20_000 }, (_, i) => `- ricordo ${i}\r\n`).join("")}`;
  it.each([
    ["no file", null, 8],
    ["an empty file", "", 8],
    ["CR LF lines cut inside and between slices", "# M\r\n\r\n- uno\r\n* due  \r\n-   \r\n- tre\r\n", 5],
    ["a last line without a newline", "- uno\n- due", 3],
    ["a byte-order mark opening the file", "\uFEFF- uno\n- due\n", 4],
    ["U+FEFF opening a line past the first slice", "- uno\n- due\n\uFEFF- tre\n- quattro\n", 6],
    ["U+FEFF opening a line inside the first slice", "- uno\n\uFEFF- due\n", 1000],
    ["slices of one character", "- uno\n\n- due\r\nnota\n- tre\n", 1],
    ["20,000 items", big, 64 * 1024],
  ])("gives the items the whole file's parse gives: %s", async (_, file, slice) => {
    expect(await parseMemoryItemsInSlices(file, () => Promise.resolve(), slice)).toEqual(parseMemoryItems(file));
  });

  it("pauses between slices of whole lines, and not after the last", async () => {
    let pauses = 0;
    const pause = async () => {
      pauses++;
    };
    expect(await parseMemoryItemsInSlices("- uno\n- due\n- tre\n- quattro", pause, 1)).toHaveLength(4);
    expect(pauses).toBe(3);
    pauses = 0;
    await parseMemoryItemsInSlices(big, pause);
    expect(pauses).toBe(Math.floor(big.length / (64 * 1024)));
  });
});

describe("memory page edits", () => {
  let facade: NodeFacade;
  beforeEach(() => {
    facade = createNodeFacade();
  });
  afterEach(() => facade.dispose());

  it("applies each edit to the file as it is on disk, keeping the other lines", async () => {
    expect(await applyMemoryEdit(facade, null, { kind: "add", text: "uno" })).toEqual(["uno"]);
    // Edited by hand meanwhile: the next edit starts from the file, not from the page's list.
    await facade.write(null, "MEMORY.md", "# Memoria di Pelmora\n\n- uno\n- due\n\nNote\n");
    expect(await applyMemoryEdit(facade, null, { kind: "update", previous: "due", text: "DUE" })).toEqual([
      "uno",
      "DUE",
    ]);
    expect(await applyMemoryEdit(facade, null, { kind: "remove", text: "uno" })).toEqual(["DUE"]);
    expect(await applyMemoryEdit(facade, null, { kind: "clear" })).toEqual([]);
    expect(await facade.read(null, "MEMORY.md")).toBe("# Memoria di Pelmora\n\n\nNote\n");
  });

  it("refuses a duplicate and writes nothing", async () => {
    await facade.write(null, "MEMORY.md", "- Caffè\n");
    facade.log.length = 0;
    await expect(applyMemoryEdit(facade, null, { kind: "add", text: "caffè" })).rejects.toThrow(
      "Questo ricordo c'è già.",
    );
    expect(facade.log).toEqual([]);
  });

  it("clears a missing file without creating it", async () => {
    expect(await applyMemoryEdit(facade, null, { kind: "clear" })).toEqual([]);
    expect(await facade.read(null, "MEMORY.md")).toBeNull();
  });
});
