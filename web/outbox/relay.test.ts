// The console relay: texts and buttons, and the exchange files on a real data folder.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import { TEXT_READ_BOUND } from "../backend/readBounds";
import { cliButtons, cliOutcome, newRequestId, parseCliCallback, splitCliText } from "./cliText";
import {
  isBotAlive,
  readCliAnswer,
  readCliApproval,
  removeCliRequest,
  writeCliAnswer,
  writeCliApproval,
  writeHeartbeat,
} from "./relayFiles";

describe("console texts", () => {
  const a = (n: number) => "a".repeat(n);

  it.each([
    ["a line break past the middle", `${a(3000)}\n${a(1999)}`, [3000, 1999]],
    ["a line break at the middle exactly is not used", `${a(2048)}\n${a(2951)}`, [4096, 904]],
    ["no line break", a(9000), [4096, 4096, 808]],
    ["exactly the limit", a(4096), [4096]],
    ["a line break right at the limit", `${a(4096)}\n${a(10)}`, [4096, 10]],
    ["the empty text", "", [0]],
  ])("splitCliText with %s", (_name, text, lengths) => {
    const pieces = splitCliText(text);
    expect(pieces.map((p) => p.length)).toEqual(lengths);
    expect(pieces.every((p) => !p.startsWith("\n"))).toBe(true);
  });

  it("never cuts a character made of two code units in half", () => {
    const pieces = splitCliText(`${a(4095)}😀${a(5)}`);
    expect(pieces).toEqual([a(4095), `😀${a(5)}`]);
  });

  it.each([
    ["x:0123abcd:y", { id: "0123abcd", answer: "y" }],
    [`x:${"f".repeat(32)}:n`, { id: "f".repeat(32), answer: "n" }],
    [`x:${"f".repeat(33)}:n`, undefined],
    ["x::y", undefined],
    ["x:ABCD:y", undefined],
    ["x:abcd:yes", undefined],
    ["a:1:y", undefined],
    [" x:ab:y", undefined],
    [undefined, undefined],
    [7, undefined],
  ])("parseCliCallback(%j)", (data, expected) => {
    expect(parseCliCallback(data)).toEqual(expected);
  });

  it("makes request ids of 16 hexadecimal digits with matching buttons", () => {
    const id = newRequestId();
    expect(id).toMatch(/^[0-9a-f]{16}$/);
    expect(newRequestId()).not.toBe(id);
    expect(cliButtons(id)).toEqual([
      [
        { text: "Approva", callback_data: `x:${id}:y` },
        { text: "Rifiuta", callback_data: `x:${id}:n` },
      ],
    ]);
    expect(parseCliCallback(cliButtons(id)[0][1].callback_data)).toEqual({ id, answer: "n" });
  });

  it.each([
    ["y", "Deploy?\n\n✅ Approvato"],
    ["n", "Deploy?\n\n❌ Rifiutato"],
    [undefined, "Deploy?\n\n⏱ Nessuna risposta in tempo: richiesta scaduta."],
  ] as const)("cliOutcome with answer %s", (answer, expected) => {
    expect(cliOutcome("Deploy?", answer)).toBe(expected);
  });

  it("cuts the outcome to 4,096 characters", () => {
    const outcome = cliOutcome(a(4090), "y");
    expect(outcome).toBe(`${a(4090)}\n\n✅ Ap`);
    expect(outcome.length).toBe(4096);
  });
});

describe("exchange files", () => {
  let store: NodeFacade;
  const file = (name: string) => join(store.dataFolder, "telegram-cli", name);

  beforeEach(() => {
    store = createNodeFacade();
  });
  afterEach(() => store.dispose());

  it("writes compact records and reads them back", async () => {
    await writeHeartbeat(store, 1_000);
    await writeCliApproval(store, { id: "ab12", text: "Deploy?", chatId: 42, messageId: 7 });
    expect(readFileSync(file("bot.json"), "utf8")).toBe('{"at":1000}');
    expect(readFileSync(file("ab12.wait.json"), "utf8")).toBe(
      '{"id":"ab12","text":"Deploy?","chatId":42,"messageId":7}',
    );
    expect(await readCliApproval(store, "ab12")).toEqual({ id: "ab12", text: "Deploy?", chatId: 42, messageId: 7 });
    expect(await readCliApproval(store, "other")).toBeUndefined();
  });

  it.each([
    ["a fresh heartbeat", 100_000, 100_000 + 14_999, true],
    ["one from the future by less than 15 s", 100_000, 100_000 - 14_999, true],
    ["one 15 s old", 100_000, 115_000, false],
    ["one 15 s ahead", 115_000, 100_000, false],
  ])("isBotAlive for %s", async (_name, beat, now, alive) => {
    await writeHeartbeat(store, beat);
    expect(await isBotAlive(store, now)).toBe(alive);
  });

  it.each([
    ["a missing file", undefined],
    ["text that is not JSON", "{"],
    ["a text time", '{"at":"1000"}'],
    ["a list", "[1000]"],
  ])("isBotAlive is false for %s", async (_name, content) => {
    if (content !== undefined) {
      mkdirSync(join(store.dataFolder, "telegram-cli"));
      writeFileSync(file("bot.json"), content);
    }
    expect(await isBotAlive(store, 1000)).toBe(false);
  });

  it("records the answer once, removing the waiting request, and removes both files at the end", async () => {
    await writeCliApproval(store, { id: "ab12", text: "Deploy?", chatId: 42, messageId: 7 });
    expect(await readCliAnswer(store, "ab12")).toBeUndefined();
    await writeCliAnswer(store, "ab12", "y");
    expect(readFileSync(file("ab12.res.json"), "utf8")).toBe('{"answer":"y"}');
    expect(existsSync(file("ab12.wait.json"))).toBe(false);
    expect(await readCliAnswer(store, "ab12")).toBe("y");

    await removeCliRequest(store, "ab12");
    expect(existsSync(file("ab12.res.json"))).toBe(false);
    await removeCliRequest(store, "ab12");
  });

  it.each([['{"answer":"yes"}'], ['{"answer":true}'], ["y"], ["null"]])(
    "reads the answer %s as none",
    async (content) => {
      mkdirSync(join(store.dataFolder, "telegram-cli"));
      writeFileSync(file("cd34.res.json"), content);
      expect(await readCliAnswer(store, "cd34")).toBeUndefined();
    },
  );

  it("ignores failed removals", async () => {
    await writeCliApproval(store, { id: "ab12", text: "t", chatId: 1, messageId: 2 });
    store.failWrites.set("telegram-cli/ab12.wait.json", "Accesso negato");
    await writeCliAnswer(store, "ab12", "n");
    await removeCliRequest(store, "ab12");
    expect(await readCliAnswer(store, "ab12")).toBeUndefined();
  });

  it("a console relay file is never written past the text read that takes it back", async () => {
    const request = { id: "r", chatId: 1, messageId: 2 };
    await writeCliApproval(store, { ...request, text: "Confermi?" });
    await expect(writeCliApproval(store, { ...request, text: "x".repeat(TEXT_READ_BOUND) })).rejects.toThrow(
      "«telegram-cli/r.wait.json» è troppo grande per essere salvato (3 MiB, massimo 2 MiB)",
    );
    expect(readFileSync(join(store.dataFolder, "telegram-cli/r.wait.json"), "utf8")).toContain("Confermi?");
  });
});
