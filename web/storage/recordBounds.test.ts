// Each record's bound, the same when it is written and when it is read: what could not be
// opened again is never stored, and what cannot be opened says which file and why.
import { mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import { saveAssistant } from "./assistants";
import { chatPath, loadChat, saveChat } from "./chats";
import { defaultConfig } from "./config";
import { writeConfig } from "./configFile";
import { chatRoom } from "./chatRoom";
import { readTail, tailBytes } from "./chatTail";
import { BYTE_READ_BOUND, RECORD_BOUNDS, TEXT_READ_BOUND } from "./recordBounds";
import type { ChatRecord } from "./records";
import { saveSpaces } from "./spaces";

let facade: NodeFacade;
beforeEach(() => (facade = createNodeFacade()));
afterEach(() => facade.dispose());

const chat = (content: string, title = "Lunga"): ChatRecord => ({
  id: "c",
  title,
  messages: [{ id: "u", role: "user", content, createdAt: 1 }],
  createdAt: 1,
  updatedAt: 1,
});

describe("the chat's bound", () => {
  it("is the byte read's, declared once with the bridge", () => {
    const surface = JSON.parse(readFileSync("web/backend/bridgeSurface.json", "utf8")) as {
      readBounds: { bytes: number; text: number };
    };
    expect([BYTE_READ_BOUND, TEXT_READ_BOUND]).toEqual([surface.readBounds.bytes, surface.readBounds.text]);
    expect(RECORD_BOUNDS.chat).toBe(BYTE_READ_BOUND);
  });

  it("is never passed by a save: the file keeps the version before, and the refusal names it", async () => {
    await saveChat(facade, chat("breve"));
    const file = join(facade.dataFolder, chatPath("c"));
    const before = readFileSync(file, "utf8");
    facade.log.length = 0;
    await expect(saveChat(facade, chat("x".repeat(BYTE_READ_BOUND)))).rejects.toThrow(
      "La chat «Lunga» non è stata salvata: «chats/c.json» è troppo grande per essere salvato (21 MiB, massimo 20 MiB): non si potrebbe più leggere",
    );
    expect(readFileSync(file, "utf8")).toBe(before);
    // Refused by the page before any byte went to the shell.
    expect(facade.log).toEqual([]);
    // Up to the bound itself, the chat is stored and read back.
    const fits = chat("");
    const room = (await chatRoom(fits))();
    expect(room).toBe(BYTE_READ_BOUND - Buffer.byteLength(JSON.stringify(fits, null, 2)));
    await saveChat(facade, chat("x".repeat(room)));
    expect(statSync(file).size).toBe(BYTE_READ_BOUND);
    expect((await createNodeFacade(facade.dataFolder).readBytes(null, chatPath("c"))).length).toBe(BYTE_READ_BOUND);
  });
});

describe("the other records' bound", () => {
  it.each([
    [
      "spaces.json",
      (huge: string) => saveSpaces(facade, [{ id: "s", name: "S", systemPrompt: huge, createdAt: 1, updatedAt: 1 }]),
    ],
    ["config.json", (huge: string) => writeConfig(facade, { ...defaultConfig(), systemPrompt: huge })],
    [
      "assistants/a.json",
      (huge: string) =>
        saveAssistant(facade, {
          id: "a",
          name: "A",
          systemPrompt: huge,
          skills: [],
          mcpServers: [],
          createdAt: 1,
          updatedAt: 1,
        }),
    ],
  ])("%s is refused past the byte read's bound, naming it, and stays as it was", async (path, save) => {
    const file = join(facade.dataFolder, path);
    mkdirSync(join(file, ".."), { recursive: true });
    writeFileSync(file, "{}");
    await expect(save("x".repeat(BYTE_READ_BOUND))).rejects.toThrow(
      `«${path}» è troppo grande per essere salvato (21 MiB, massimo 20 MiB): non si potrebbe più leggere`,
    );
    expect(readFileSync(file, "utf8")).toBe("{}");
  });
});

describe("records read back", () => {
  it("a chat file of JSON that is not a chat of this version is refused, naming the file", async () => {
    mkdirSync(join(facade.dataFolder, "chats"));
    for (const content of ['{"id":"c","messages":"altrove"}', '{"id":"c","messages":[1]}', "[]"]) {
      writeFileSync(join(facade.dataFolder, "chats", "c.json"), content);
      await expect(loadChat(createNodeFacade(facade.dataFolder), "c"), content).rejects.toThrow(
        "«chats/c.json» non è una chat che questa versione di Pelmora sa leggere",
      );
    }
  });

  it("a tail past its bound is not trusted, whatever stamp it carries", () => {
    const long = chat("x".repeat(RECORD_BOUNDS.chatTail));
    const small = chat("breve");
    expect(tailBytes(long, "id-1")).toBeUndefined();
    const bytes = tailBytes(small, "id-1")!;
    expect(readTail(bytes, "c", "id-1")?.messages).toHaveLength(1);
    const padded = new Uint8Array(RECORD_BOUNDS.chatTail + 1).fill(0x20);
    padded.set(bytes);
    expect(readTail(padded, "c", "id-1")).toBeUndefined();
  });
});
