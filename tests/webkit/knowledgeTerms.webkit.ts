// The knowledge index's worker in the real engine: it stamps each chunk file with its digest,
// makes and hands back the document's terms and text pieces, the page stores them beside the
// chunk files, and a later program ranks and quotes from them alone, with the sources the page's
// own ranking gives.
import { readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { KnowledgeFile } from "../../web/storage/records";
import { searchChunksUncached } from "../../web/tools/knowledge";
import { textReply } from "../fake-openai";
import { knowledgeBaseFiles } from "../support/documents";
import { withStoredTerms } from "../support/storedTerms";
import { sessionPerTest } from "./support/perTest";

const each = sessionPerTest();
const QUESTION = "Quando scade il pagamento della fattura del fornitore?";
const DOCS = ["doc-0", "doc-1", "doc-2"];

function files(base: Record<string, unknown>): Record<string, unknown> {
  const now = 1_800_000_000_000;
  const chat = { id: "k", title: "Domande", createdAt: now, updatedAt: now, messages: [], knowledgeId: "kb" };
  return {
    "config.json": each.config(),
    "chats/k.json": chat,
    "chats/index.json": [{ id: "k", title: "Domande", updatedAt: now }],
    ...base,
  };
}

/** Asks the question in chat "k" and answers the text the model received. */
async function ask(gui: Awaited<ReturnType<typeof each.start>>): Promise<string> {
  each.fake.reply("/chat/completions", textReply(["Ecco."]));
  await (await gui.find(".chat-row[data-chat=k]")).click();
  await (await gui.find("textarea.composer-field")).sendKeys(QUESTION, "\uE007");
  await gui.find(".message.assistant", "Ecco.");
  const body = each.fake.requests.filter((r) => r.path === "/chat/completions").at(-1)?.json as {
    messages: { role: string; content: unknown }[];
  };
  return JSON.stringify(body.messages.filter((m) => m.role === "user").at(-1)?.content);
}

describe("the knowledge index in the real engine", () => {
  it("stores each document's terms and texts at the first question; a later program answers from them", async () => {
    const base = knowledgeBaseFiles("kb", 60, 20);
    const docs = DOCS.map((d) => base[`knowledge/kb/index/${d}.json`] as KnowledgeFile);
    const best = searchChunksUncached(docs, QUESTION).map((s) => s.text);
    expect(best.length).toBeGreaterThan(1);

    const first = await each.start({ files: files(base) });
    const asked = await ask(first);
    for (const text of best) expect(asked).toContain(JSON.stringify(text).slice(1, -1));
    // The same bytes as those made here from the same chunk files: the worker made them.
    const expected = withStoredTerms(base);
    for (const d of DOCS) {
      // The terms are written after the pieces.
      const path = `knowledge/kb/terms/${d}.bin`;
      await expect.poll(() => statSync(join(first.data, path), { throwIfNoEntry: false })?.size).toBeGreaterThan(0);
      for (const stored of [path, `knowledge/kb/texts/${d}/0.bin`])
        expect(new Uint8Array(readFileSync(join(first.data, stored))), stored).toEqual(expected[stored]);
    }
    expect(await first.texts(".toast-error")).toEqual([]);

    const later = await each.start({ files: files(expected) });
    const stored = DOCS.map((d) => statSync(join(later.data, `knowledge/kb/terms/${d}.bin`)).mtimeMs);
    expect(await ask(later)).toBe(asked);
    // Nothing was made again, so nothing was written again.
    expect(DOCS.map((d) => statSync(join(later.data, `knowledge/kb/terms/${d}.bin`)).mtimeMs)).toEqual(stored);
    expect(await later.texts(".toast-error")).toEqual([]);
  });
});
