// The knowledge index's worker in the real engine: it stamps each chunk file with its digest,
// makes the document's terms and ranks from them at once, hands back their stored forms and the
// text pieces once the index has been unused for a few seconds, the page stores them beside the
// chunk files, and a later program ranks and quotes from them alone, with the sources the page's
// own ranking gives.
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { KnowledgeFile } from "../../web/storage/records";
import { searchChunksUncached } from "../../web/tools/knowledge";
import { textReply } from "../fake-openai";
import { knowledgeBaseFiles } from "../support/documents";
import { stampIdentities, withStoredTerms } from "../support/storedTerms";
import { fileIdentity } from "../support/fileIdentity";
import { encodeTerms, readStoredTerms } from "../../web/tools/knowledgeTerms";
import { sessionPerTest } from "./support/perTest";

const each = sessionPerTest();
const QUESTION = "Quando scade il pagamento della fattura del fornitore?";
const DOCS = ["doc-0", "doc-1", "doc-2"];
/** The stored forms follow the question once the index is idle (3 s); this margin is for a loaded machine. */
const STORED_WITHIN = { timeout: 60_000, interval: 100 };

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
  const chats = () => each.fake.requests.filter((r) => r.path === "/chat/completions");
  const sent = chats().length;
  await (await gui.find(".chat-row[data-chat=k]")).click();
  await (await gui.find("textarea.composer-field")).sendKeys(QUESTION, "\uE007");
  await gui.find(".message.assistant", "Ecco.");
  await expect.poll(() => chats().length).toBeGreaterThan(sent);
  const body = chats()[sent].json as {
    messages: { role: string; content: unknown }[];
  };
  return JSON.stringify(body.messages.filter((m) => m.role === "user").at(-1)?.content);
}

describe("the knowledge index in the real engine", () => {
  it("stores each document's terms and texts after the first question, once idle; a later program answers from them", async () => {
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
      await expect
        .poll(() => statSync(join(first.data, path), { throwIfNoEntry: false })?.size ?? 0, STORED_WITHIN)
        .toBeGreaterThan(0);
      // Stamped with the identity of the chunk file they were checked against.
      const made = readStoredTerms(expected[path] as Uint8Array)!;
      const identity = fileIdentity(statSync(join(first.data, `knowledge/kb/index/${d}.json`), { bigint: true }));
      expect(new Uint8Array(readFileSync(join(first.data, path))), path).toEqual(
        encodeTerms(made.terms, made.stamp, made.size, identity),
      );
      const piece = `knowledge/kb/texts/${d}/0.bin`;
      expect(new Uint8Array(readFileSync(join(first.data, piece))), piece).toEqual(expected[piece]);
    }
    expect(await first.texts(".toast-error")).toEqual([]);

    const later = await each.start({ files: files(expected) });
    stampIdentities(later.data);
    const stored = DOCS.map((d) => statSync(join(later.data, `knowledge/kb/terms/${d}.bin`)).mtimeMs);
    expect(await ask(later)).toBe(asked);
    // Nothing was made again, so nothing was written again.
    expect(DOCS.map((d) => statSync(join(later.data, `knowledge/kb/terms/${d}.bin`)).mtimeMs)).toEqual(stored);
    expect(await later.texts(".toast-error")).toEqual([]);
  });
});

/** `bytes` with the first `from` found at or after `after` replaced by `to`, of the same length. */
function replacedOnce(bytes: Uint8Array, from: string, to: string, after = 0): Uint8Array {
  const find = Buffer.from(from);
  const at = Buffer.from(bytes).indexOf(find, after);
  if (at < 0 || to.length !== from.length) throw new Error(`«${from}» not found`);
  const out = Uint8Array.from(bytes);
  out.set(Buffer.from(to), at);
  return out;
}

describe("stored forms damaged between two runs of the program", () => {
  it("never quotes what the chunk file does not say: each damaged form is found out and made again", async () => {
    const home = mkdtempSync(join(tmpdir(), "pelmora-damage-"));
    try {
      const base = knowledgeBaseFiles("kb", 60, 20);
      const chunkFile = (data: string, doc: string) => join(data, `knowledge/kb/index/${doc}.json`);
      const trueDocs = (data: string) =>
        DOCS.map((d) => JSON.parse(readFileSync(chunkFile(data, d), "utf8")) as KnowledgeFile);
      const first = await each.start({ files: files(base), home });
      const asked = await ask(first);
      const data = first.data;
      const [top] = searchChunksUncached(trueDocs(data), QUESTION);
      const terms = `knowledge/kb/terms/${top.docId}.bin`;
      await expect
        .poll(() => statSync(join(data, terms), { throwIfNoEntry: false })?.size ?? 0, STORED_WITHIN)
        .toBeGreaterThan(0);
      const piece = `knowledge/kb/texts/${top.docId}/${Math.floor(top.chunk / 32)}.bin`;
      const word = top.text.split(/\s+/).find((w) => /^[a-z]{6,}$/.test(w))!;
      const changedWord = word.slice(0, -1) + (word.endsWith("x") ? "y" : "x");
      // Each damage keeps the file's size; the program restarts on the same data folder.
      const damages: [string, () => void][] = [
        [
          "a text piece edited",
          () => {
            const bytes = readFileSync(join(data, piece));
            writeFileSync(
              join(data, piece),
              replacedOnce(bytes, word, changedWord, bytes.indexOf(top.text.slice(0, 40))),
            );
          },
        ],
        [
          "a term renamed",
          () => writeFileSync(join(data, terms), replacedOnce(readFileSync(join(data, terms)), "fattura", "fattuxa")),
        ],
        [
          "the chunk file edited in place",
          () => {
            const path = chunkFile(data, top.docId);
            const text = readFileSync(path);
            writeFileSync(path, replacedOnce(text, word, changedWord, text.indexOf(top.text.slice(0, 40))));
          },
        ],
      ];
      for (const [what, damage] of damages) {
        await each.gui?.close();
        damage();
        // The question is asked in an empty chat again, so its answer is the only one.
        for (const [path, value] of Object.entries(files({})))
          if (path.startsWith("chats/")) writeFileSync(join(data, path), JSON.stringify(value, null, 2));
        const again = await each.start({ home });
        const quoted = await ask(again);
        const truth = searchChunksUncached(trueDocs(data), QUESTION);
        for (const source of truth) expect(quoted, what).toContain(JSON.stringify(source.text).slice(1, -1));
        if (what !== "the chunk file edited in place") expect(quoted, what).toBe(asked);
        else expect(quoted, what).toContain(changedWord);
      }
    } finally {
      await each.gui?.close();
      rmSync(home, { recursive: true, force: true });
    }
  }, 240_000);
});
