// The person's message is stored before anything else of its turn can change the disk: a tool
// the model asks for at once waits for the chat file to hold the message, and a tool whose
// message cannot be stored does not run. (A crash between a quick tool's write and the turn's
// first save used to leave a changed file and a chat without the message that asked for it.)
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, beforeEach, expect, it } from "vitest";
import { startFakeOpenAI, textReply, toolCallReply, type FakeOpenAI } from "../../tests/fake-openai";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import type { BackendFacade } from "../backend/types";
import { chatPath, saveChat } from "../storage/chats";
import { defaultConfig } from "../storage/config";
import type { ChatRecord } from "../storage/records";
import { createChatRuns } from "./chatRuns";
import { sendChat, type SendData } from "./sendChat";

let fake: FakeOpenAI;
let facade: NodeFacade;
let work: string;

beforeAll(async () => (fake = await startFakeOpenAI()));
afterAll(() => fake.close());
beforeEach(() => {
  facade = createNodeFacade();
  work = mkdtempSync(join(tmpdir(), "pelmora-message-first-"));
});
afterEach(() => {
  facade.dispose();
  rmSync(work, { recursive: true, force: true });
});

const CHAT = "nota";
const MESSAGE = "Scrivi il file";

/** Whether the chat file on disk holds the person's message now. */
function messageStored(): boolean {
  try {
    const chat = JSON.parse(readFileSync(join(facade.dataFolder, chatPath(CHAT)), "utf8")) as ChatRecord;
    return chat.messages.some((m) => m.role === "user" && m.content === MESSAGE);
  } catch {
    return false;
  }
}

/** Sends the message in a stored chat of the work folder; `stored` runs once the chat is on disk. */
async function send(backend: BackendFacade, stored = () => {}): Promise<unknown> {
  const chat: ChatRecord = { id: CHAT, title: "Nota", messages: [], createdAt: 1, updatedAt: 1, workspace: work };
  await saveChat(facade, { ...chat, approval: "auto" });
  stored();
  fake.reply(
    "/chat/completions",
    toolCallReply("write_file", { path: "nuovo.txt", content: "scritto" }, "c1"),
    textReply(["Fatto."]),
  );
  return sendChat(
    {
      runs: createChatRuns(),
      services: { backend },
      data: (): SendData => ({
        config: {
          ...defaultConfig(),
          providers: [{ id: "p", name: "P", baseUrl: fake.baseUrl, apiKey: "" }],
          defaultModel: "p::m",
          features: { memory: false },
        },
        models: [{ ref: "p::m", id: "m", providerId: "p", providerName: "P", context: 100_000 }],
        assistants: [],
        spaces: [],
        skills: [],
      }),
      confirm: () => async () => true,
      publish: () => undefined,
    },
    { chat: { ...chat, approval: "auto" }, text: MESSAGE },
  );
}

it("a tool asked for at once writes only after the chat file holds the message", async () => {
  const seen: boolean[] = [];
  const slow = (path: string) => (path === chatPath(CHAT) ? new Promise((done) => setTimeout(done, 150)) : null);
  const backend: BackendFacade = {
    ...facade,
    write: async (root, path, content) => (await slow(path), facade.write(root, path, content)),
    writeBytes: async (path, bytes) => (await slow(path), facade.writeBytes(path, bytes)),
    writeIf: (root, path, content, expected) => {
      if (root !== null) seen.push(messageStored());
      return facade.writeIf(root, path, content, expected);
    },
  };
  const result = await send(backend);
  expect(result).toMatchObject({ kind: "done" });
  expect(readFileSync(join(work, "nuovo.txt"), "utf8")).toBe("scritto");
  expect(seen).toEqual([true]);
});

it("a tool whose message cannot be stored does not run", async () => {
  await send(facade, () => facade.failWrites.set(chatPath(CHAT), "Spazio esaurito sul disco")).catch(() => undefined);
  expect(existsSync(join(work, "nuovo.txt"))).toBe(false);
  expect(messageStored()).toBe(false);
});
