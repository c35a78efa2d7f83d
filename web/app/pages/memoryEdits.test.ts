import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../../tests/support/node-facade";
import { applyMemoryEdit, editedItem, knownMemoryFolders } from "./memoryEdits";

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
