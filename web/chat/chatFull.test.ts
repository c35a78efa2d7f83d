// A send into a chat whose file has no room left for the message and an answer is refused
// before anything runs or is stored.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import { chatPath, loadChat, saveChat } from "../storage/chats";
import { defaultConfig } from "../storage/config";
import { BYTE_READ_BOUND } from "../storage/recordBounds";
import type { ChatRecord } from "../storage/records";
import { createChatRuns } from "./chatRuns";
import { sendChat } from "./sendChat";

let facade: NodeFacade;
beforeEach(() => (facade = createNodeFacade()));
afterEach(() => facade.dispose());

const chat = (content: string): ChatRecord => ({
  id: "c",
  title: "Lunga",
  messages: [{ id: "u", role: "user", content, createdAt: 1 }],
  createdAt: 1,
  updatedAt: 1,
});

describe("a full chat", () => {
  it("refuses a send into a full chat before anything runs or is stored", async () => {
    await saveChat(facade, chat("x".repeat(BYTE_READ_BOUND - 40 * 1024)));
    const stored = readFileSync(join(facade.dataFolder, chatPath("c")), "utf8");
    const result = await sendChat(
      {
        runs: createChatRuns(),
        services: { backend: facade },
        data: () => ({
          config: {
            ...defaultConfig(),
            providers: [{ id: "p", name: "P", baseUrl: "http://127.0.0.1:9/v1", apiKey: "" }],
            defaultModel: "p::m",
          },
          models: [{ ref: "p::m", id: "m", providerId: "p", providerName: "P" }],
          assistants: [],
          spaces: [],
          skills: [],
        }),
        confirm: () => async () => true,
        publish: () => undefined,
      },
      { chat: (await loadChat(facade, "c"))!, text: "Ancora una domanda" },
    );
    expect(result).toEqual({
      kind: "blocked",
      reason:
        "La chat «Lunga» ha raggiunto il limite di 20 MiB che Pelmora può salvare e riaprire: continua in una nuova chat.",
    });
    expect(readFileSync(join(facade.dataFolder, chatPath("c")), "utf8")).toBe(stored);
  });
});
