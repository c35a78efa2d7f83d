import { afterEach, describe, expect, it, vi } from "vitest";
import type { WorkspaceRecord } from "../../storage/records";
import { readAttachmentFile } from "./attachmentFile";
import { buttonText, filterOptions } from "./dropdownOptions";
import { folderName, formatBytes } from "./format";
import { emptyToAbsent, toggleId } from "./listChoice";
import { blurOutcome, DelayedReport, paramRow, readParamText, sliderPosition, withParam } from "./paramField";
import { addSpaceFiles } from "./spaceFiles";
import { spaceAdvancedCount, textEditsPatch } from "./spaceFields";

function fileOf(name: string, content: string | Uint8Array) {
  const bytes = typeof content === "string" ? new TextEncoder().encode(content) : content;
  return { name, size: bytes.length, arrayBuffer: async () => bytes.slice().buffer };
}

describe("formatters", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [200_000, "195.3 KB"],
    [1_048_576, "1.0 MB"],
  ])("formatBytes(%i) = %s", (bytes, text) => expect(formatBytes(bytes)).toBe(text));

  it.each([
    ["/home/ada/progetto/", "progetto"],
    ["C:\\Lavoro\\sito\\\\", "sito"],
    ["relativo", "relativo"],
    ["/", "/"],
  ])("folderName(%s) = %s", (path, name) => expect(folderName(path)).toBe(name));
});

describe("readAttachmentFile", () => {
  it("tells text from binary on the first 8 KiB and cuts long texts with a count", async () => {
    const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13]);
    const zeroLate = new Uint8Array(9_000).fill(0x61);
    zeroLate[100] = 0;
    // An "é" split by the 8 KiB cut is not a decoding failure.
    const straddling = new TextEncoder().encode("a".repeat(8_191) + "é" + "fine");

    const image = await readAttachmentFile(fileOf("logo.png", png));
    expect(image).toMatchObject({
      readable: false,
      content: "[File binario: logo.png, 12 B. Il contenuto non è disponibile come testo.]",
    });
    expect((await readAttachmentFile(fileOf("a.txt", zeroLate))).readable).toBe(false);
    expect(await readAttachmentFile(fileOf("b.txt", straddling))).toMatchObject({ readable: true });

    const long = await readAttachmentFile(fileOf("lungo.md", "x".repeat(150_000)));
    expect(long.readable).toBe(true);
    expect(long.content).toBe("x".repeat(100_000) + "\n[… file troncato: 50000 caratteri omessi]");
  });

  it("does not read a file over 20 MiB", async () => {
    const huge = { name: "", size: 20_971_521, arrayBuffer: vi.fn() };
    const result = await readAttachmentFile(huge);
    expect(result).toMatchObject({ name: "file", readable: false });
    expect(result.content).toContain("File troppo grande per essere letto: file, 20.0 MB.");
    expect(huge.arrayBuffer).not.toHaveBeenCalled();
  });
});

describe("workspace context files", () => {
  const chars = (n: number) => "z".repeat(n);

  it("adds in order until the first file that does not fit", async () => {
    const files = [
      fileOf("a.txt", chars(90_000)),
      fileOf("b.txt", chars(90_000)),
      fileOf("c.txt", chars(30_000)),
      fileOf("d.txt", "1"),
    ];
    const { files: added, warnings } = await addSpaceFiles([], files, readAttachmentFile);
    expect(added.map((f) => f.path)).toEqual(["a.txt", "b.txt"]);
    expect(warnings).toEqual(["I file del workspace superano 195.3 KB: togline qualcuno."]);
  });

  it("skips an image with a warning and replaces a file of the same name, counting the old one first", async () => {
    const stored = [{ path: "note.md", content: chars(100_000) }];
    const png = fileOf("foto.png", new Uint8Array([0x89, 0x50, 0, 1]));
    const fits = await addSpaceFiles(stored, [png, fileOf("note.md", chars(90_000))], readAttachmentFile);
    expect(fits.files).toEqual([{ path: "note.md", content: chars(90_000) }]);
    expect(fits.warnings).toEqual(["«foto.png» non è un file di testo e non è stato aggiunto."]);

    const tooBig = await addSpaceFiles(stored, [fileOf("note.md", chars(110_000))], readAttachmentFile);
    expect(tooBig.files).toEqual(stored);
    expect(tooBig.warnings).toHaveLength(1);
  });
});

describe("workspace panel", () => {
  const space: WorkspaceRecord = { id: "w", name: "Sito", createdAt: 1, updatedAt: 1, systemPrompt: "Tono formale" };

  it("stores an emptied selection as an absent key", () => {
    expect(toggleId(["git", "fs"], "git", false)).toEqual(["fs"]);
    expect(toggleId(["fs"], "git", true)).toEqual(["fs", "git"]);
    expect(emptyToAbsent(toggleId(["fs"], "fs", false))).toBeUndefined();
    expect(emptyToAbsent("")).toBeUndefined();
    expect(emptyToAbsent(["x"])).toEqual(["x"]);
  });

  it.each([
    [{ name: "  " }, null],
    [{ name: " Sito " }, null],
    [{ name: " Negozio " }, { id: "w", name: "Negozio" }],
    [{ systemPrompt: "   " }, { id: "w", systemPrompt: undefined }],
    [
      { name: "Negozio", systemPrompt: " Breve " },
      { id: "w", name: "Negozio", systemPrompt: "Breve" },
    ],
    [{ systemPrompt: "Tono formale" }, null],
  ])("text edits %j save %j", (edits, patch) => expect(textEditsPatch(space, edits)).toEqual(patch));

  it("counts the advanced choices set", () => {
    expect(spaceAdvancedCount(space)).toBe(0);
    expect(
      spaceAdvancedCount({ ...space, model: "p::m", mcpServers: ["fs"], skills: [], params: { temperature: 0.2 } }),
    ).toBe(3);
  });
});

describe("model parameter fields", () => {
  const topP = paramRow("topP");
  const temperature = paramRow("temperature");
  afterEach(() => vi.useRealTimers());

  it("reads a comma as the decimal point and restores the value when leaving a bad number", () => {
    expect(readParamText(temperature, " 0,7 ")).toEqual({ set: true, bad: false, number: 0.7 });
    expect(readParamText(topP, "3").bad).toBe(true);
    expect(blurOutcome(topP, "3", 0.9)).toEqual({ kind: "restore", text: "0.9" });
    expect(blurOutcome(topP, "0,5", 0.9)).toEqual({ kind: "report", value: 0.5 });
    expect(blurOutcome(topP, "  ", 0.9)).toEqual({ kind: "report", value: undefined });
    expect(readParamText(paramRow("seed"), "1.5").bad).toBe(true);
  });

  it.each([
    ["1,5", 0.4, 1.5],
    ["9", 0.4, 0.4],
    ["", undefined, 1],
    ["", 7, 2],
  ])("temperature slider for text %j and fallback %j stands at %d", (text, fallback, at) =>
    expect(sliderPosition(temperature, text, fallback)).toBe(at),
  );

  it("keeps the other keys when one is set or removed", () => {
    expect(withParam({ topP: 0.9 }, "temperature", 0.3)).toEqual({ topP: 0.9, temperature: 0.3 });
    expect(withParam({ topP: 0.9 }, "topP", undefined)).toEqual({});
  });

  it("reports a dragged slider once, 350 ms after the last movement, and not when unchanged", () => {
    vi.useFakeTimers();
    const sent: (number | undefined)[] = [];
    let present: number | undefined = 1;
    const delayed = new DelayedReport(350);
    const send = (v: number | undefined) => {
      sent.push(v);
      present = v;
    };
    for (const v of [1.05, 1.1, 1.2, 1.25]) {
      delayed.report(v, () => present, send, true);
      vi.advanceTimersByTime(100);
    }
    expect(sent).toEqual([]);
    vi.advanceTimersByTime(250);
    expect(sent).toEqual([1.25]);
    delayed.report(1.25, () => present, send, false);
    expect(sent).toEqual([1.25]);
  });
});

describe("drop-down", () => {
  const options = [
    { value: "", label: "Predefinito" },
    { value: "a::gpt", label: "gpt", group: "OpenAI" },
    { value: "b::llama", label: "llama", hint: "locale", group: "Ollama" },
  ];
  it("filters by label, hint or group ignoring case, and names the choice", () => {
    expect(filterOptions(options, "OLL").map((o) => o.value)).toEqual(["b::llama"]);
    expect(filterOptions(options, "local").map((o) => o.value)).toEqual(["b::llama"]);
    expect(filterOptions(options, "  ")).toHaveLength(3);
    expect(buttonText("", options, "Modello", undefined, "Scegli…")).toBe("Modello");
    expect(buttonText("a::gpt", options, undefined, undefined, "Scegli…")).toBe("gpt");
    expect(buttonText("x", options, undefined, undefined, "Scegli…")).toBe("Scegli…");
  });
});
