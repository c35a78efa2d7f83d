// A long chat shows its last messages from its tail before the whole file is read, only while
// the tail was cut from the chat file as it is now; anything else reads the whole file and
// makes the tail again. A record cut from a tail is never written as the chat.
import { readFile, rename, rm, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import { chatPath, deleteChat, openStoredChat, saveChat } from "./chats";
import { cutTotal, isCutChat, TAIL_FROM_BYTES, tailBytes, tailPath } from "./chatTail";
import { RECORD_BOUNDS } from "./recordBounds";
import type { ChatMessage, ChatRecord } from "./records";
import { enqueueWrite } from "./writeQueue";

let facade: NodeFacade;
beforeEach(() => (facade = createNodeFacade()));
afterEach(() => facade.dispose());

function longChat(count: number, title = "Lunga"): ChatRecord {
  const messages: ChatMessage[] = [];
  for (let i = 0; i < count; i++)
    messages.push(
      i % 2 === 0
        ? { id: `u${i}`, role: "user", content: `domanda ${i} ${"x".repeat(200)}`, createdAt: i }
        : { id: `a${i}`, role: "assistant", content: `risposta ${i} ${"y".repeat(200)}`, model: "m", createdAt: i },
    );
  return { id: "c", title, messages, createdAt: 1, updatedAt: 1 };
}

const inData = (path: string) => join(facade.dataFolder, path);
const settled = () => enqueueWrite(async () => undefined);

/**
 * Opens the chat as a page that has not read or written it yet does: what `show` got before
 * the whole record, and the whole record.
 */
async function open(): Promise<{ shown: ChatRecord[]; whole: ChatRecord | null }> {
  const shown: ChatRecord[] = [];
  const whole = await openStoredChat(createNodeFacade(facade.dataFolder), "c", (cut) => void shown.push(cut));
  await settled();
  return { shown, whole };
}

/** Replaces a data-folder file as another program does: a new file renamed into place. */
async function replace(path: string, text: string): Promise<void> {
  await writeFile(`${inData(path)}.other`, text);
  await rename(`${inData(path)}.other`, inData(path));
}

describe("chat tails", () => {
  it("show a long chat's last turns first, then the whole chat, and are never written back", async () => {
    const chat = longChat(400);
    await saveChat(facade, chat);
    const { shown, whole } = await open();
    expect(whole?.messages).toHaveLength(400);
    expect(shown).toHaveLength(1);
    const cut = shown[0];
    expect(isCutChat(cut) && cutTotal(cut)).toBe(400);
    expect(cut.messages.length).toBeLessThanOrEqual(30);
    // It starts at a user message and ends where the chat ends.
    expect(cut.messages[0].role).toBe("user");
    expect(cut.messages.at(-1)).toEqual(chat.messages.at(-1));
    expect(cut.title).toBe("Lunga");

    // Neither the cut record nor one spread from it is ever stored as the chat.
    const before = await readFile(inData(chatPath("c")), "utf8");
    for (const record of [cut, { ...cut, title: "Nuovo", messages: [...cut.messages] }])
      await expect(saveChat(facade, record)).rejects.toThrow("non è ancora stata letta per intero");
    expect(await readFile(inData(chatPath("c")), "utf8")).toBe(before);
  });

  // Each case leaves a tail that must not be trusted: the whole file is read, and the tail is
  // made again from it, so the next opening has its head start back.
  const untrusted: [string, (chat: ChatRecord) => Promise<void>][] = [
    [
      "another program replaced the file",
      (chat) => replace(chatPath("c"), JSON.stringify({ ...chat, title: "Altra" })),
    ],
    [
      "the file was replaced by one of the same size",
      (chat) => replace(chatPath("c"), JSON.stringify({ ...chat, title: "Lungb" }, null, 2)),
    ],
    ["the tail is missing", () => rm(inData(tailPath("c")))],
    ["the tail is damaged", () => writeFile(inData(tailPath("c")), '{"version":1,"stamp":')],
    [
      "the tail is of another version",
      async () => {
        const tail = JSON.parse(await readFile(inData(tailPath("c")), "utf8")) as Record<string, unknown>;
        await writeFile(inData(tailPath("c")), JSON.stringify({ ...tail, version: 99 }));
      },
    ],
    [
      "the tail names another chat",
      async () => {
        const tail = JSON.parse(await readFile(inData(tailPath("c")), "utf8")) as { chat: ChatRecord };
        await writeFile(inData(tailPath("c")), JSON.stringify({ ...tail, chat: { ...tail.chat, id: "d" } }));
      },
    ],
  ];
  it.each(untrusted)("read the whole chat when %s", async (_, spoil) => {
    const chat = longChat(400);
    await saveChat(facade, chat);
    await spoil(chat);
    const onFile = JSON.parse(await readFile(inData(chatPath("c")), "utf8")) as ChatRecord;
    const first = await open();
    expect(first.shown).toEqual([]);
    expect(first.whole).toEqual(onFile);
    const again = await open();
    expect(again.shown).toHaveLength(1);
    expect(again.shown[0].title).toBe(onFile.title);
  });

  it("leave chats of older versions and short chats as they were read, and go with their chat", async () => {
    // A long chat written before tails existed opens as before, and gets its tail then.
    const old = longChat(400);
    await facade.write(null, chatPath("c"), JSON.stringify(old, null, 2));
    expect((await open()).shown).toEqual([]);
    expect((await open()).shown).toHaveLength(1);

    await deleteChat(facade, "c");
    await expect(readFile(inData(tailPath("c")))).rejects.toThrow();

    // A short one is read whole at once and never gets a tail.
    const short = longChat(20);
    expect(JSON.stringify(short).length).toBeLessThan(TAIL_FROM_BYTES);
    await saveChat(facade, short);
    await open();
    await expect(readFile(inData(tailPath("c")))).rejects.toThrow();
  });

  it.each([
    ["texts just under the bound", "x", RECORD_BOUNDS.chatTail - 1_000, true],
    ["a text past the bound", "x", RECORD_BOUNDS.chatTail + 1, false],
    ["fewer characters than the bound, more bytes", "è", RECORD_BOUNDS.chatTail / 2 + 1, false],
  ])("are kept only within their bound: %s", (_name, char, length, kept) => {
    const chat = longChat(2);
    chat.messages[1] = { ...chat.messages[1], content: char.repeat(length) };
    const bytes = tailBytes(chat, "stamp");
    expect(bytes !== undefined).toBe(kept);
    if (bytes) expect(bytes.length).toBeLessThanOrEqual(RECORD_BOUNDS.chatTail);
  });
});
