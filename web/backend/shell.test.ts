import { afterEach, describe, expect, it, vi } from "vitest";
import { ContinuedBody, HeldRun } from "./continuedBody";
import { boundedBody, commandBodyLimit, handOver, invoke, invokeRaw, shellCall } from "./shell";

/** A shell that holds the starts named, answering a start it does not hold with a miss. */
function shell(held: string[]) {
  const posts: { meta: Record<string, unknown>; sent: unknown }[] = [];
  const post = async (meta: Record<string, unknown>, sent: BodyInit) => {
    posts.push({ meta, sent });
    const miss = typeof meta.prefix === "string" && !held.includes(meta.prefix);
    return new Response("", { headers: miss ? { "x-pelmora-http-prefix": "miss" } : {} });
  };
  return { posts, post };
}

describe("handing a request body to the shell", () => {
  const keep = { stamp: "nuovo", bytes: 10 };
  const continued = new ContinuedBody("vecchio", ',"b"]}', keep, () => '{"m":["a","b"]}');
  it.each([
    ["a start the shell holds: only the rest", ["vecchio"], [{ meta: { prefix: "vecchio", keep }, sent: ',"b"]}' }]],
    [
      "a start it no longer holds: the whole body after its miss",
      [],
      [
        { meta: { prefix: "vecchio", keep }, sent: ',"b"]}' },
        { meta: { keep }, sent: '{"m":["a","b"]}' },
      ],
    ],
  ])("%s", async (_, held, expected) => {
    const { posts, post } = shell(held);
    await handOver(post, continued as unknown as BodyInit);
    expect(posts).toEqual(expected);
  });

  it("puts a held run in its place in the rest, and hands a held run over to be kept only", async () => {
    const { posts, post } = shell(["corsa"]);
    const placed = new ContinuedBody("corsa", '{"m":["s",,"b"]}', keep, () => "unused", 10);
    await handOver(post, placed as unknown as BodyInit);
    await handOver(post, new HeldRun("corsa", '"a"', 3) as unknown as BodyInit);
    await handOver(post, new HeldRun("corsa", ',"b"', 7, true) as unknown as BodyInit);
    expect(posts).toEqual([
      { meta: { prefix: "corsa", at: 10, keep }, sent: '{"m":["s",,"b"]}' },
      { meta: { keepOnly: true, keep: { stamp: "corsa", bytes: 3 } }, sent: '"a"' },
      { meta: { keepOnly: true, prefix: "corsa", keep: { stamp: "corsa", bytes: 7 } }, sent: ',"b"' },
    ]);
  });

  it("sends a body with no start whole, and plain text as it is", async () => {
    const { posts, post } = shell([]);
    await handOver(post, new ContinuedBody(undefined, '{"m":[]}', keep, () => "unused") as unknown as BodyInit);
    await handOver(post, "testo");
    expect(posts).toEqual([
      { meta: { keep }, sent: '{"m":[]}' },
      { meta: {}, sent: "testo" },
    ]);
  });
});

describe("a call's body over the shell's bound", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it.each([
    ["text that cannot reach the bound goes as it is", "abc", { body: "abc", headers: {} }],
    [
      "text that might is measured and goes as its bytes",
      "abcdé",
      { body: new TextEncoder().encode("abcdé"), headers: { "x-pelmora-length": "6" } },
    ],
    ["text whose UTF-8 passes the bound", "éééééé", "Richiesta troppo grande per il comando `x` (oltre 10 byte)"],
    ["text longer than the bound", "x".repeat(11), "Richiesta troppo grande per il comando `x` (oltre 10 byte)"],
    ["bytes within", new Uint8Array(10), { body: new Uint8Array(10), headers: { "x-pelmora-length": "10" } }],
    ["bytes past", new Uint8Array(11), "Richiesta troppo grande per il comando `x` (oltre 10 byte)"],
  ])("%s", (_, body, expected) => {
    const bounded = () => boundedBody(body, 10, "il comando `x`");
    if (typeof expected === "string") expect(bounded).toThrow(expected);
    else expect(bounded()).toEqual(expected);
  });

  it("takes each command's bound from the declaration", () => {
    expect(commandBodyLimit("fs_write")).toBe(64 * 1024 * 1024);
    expect(commandBodyLimit("data_write_bytes")).toBe(256 * 1024 * 1024);
    expect(commandBodyLimit("update_run")).toBe(1024 * 1024 * 1024);
  });

  it("refuses a call over its bound in the page, sending nothing", async () => {
    const sent: string[] = [];
    vi.stubGlobal("window", { __PELMORA__: { token: "t" } });
    vi.stubGlobal("fetch", async (url: string) => {
      sent.push(url);
      return new Response("null", { headers: { "content-type": "application/json" } });
    });
    const MiB = 1024 * 1024;
    await expect(invoke("fs_write", { root: null, path: "a", content: "x".repeat(64 * MiB) })).rejects.toBe(
      "Richiesta troppo grande per il comando `fs_write` (oltre 64 MiB)",
    );
    await expect(shellCall("notify", { title: "t", body: "x".repeat(MiB) })).rejects.toBe(
      "Richiesta troppo grande per la funzione `notify` (oltre 1 MiB)",
    );
    await invokeRaw("data_write_bytes", new Uint8Array(3), { path: "a" });
    expect(sent).toEqual(["pelmora://localhost/__ipc/data_write_bytes"]);
  });

  it("takes a byte reply that arrives in pieces whole and in order, whatever size it declares", async () => {
    vi.stubGlobal("window", { __PELMORA__: { token: "t" } });
    let pieces: number[][] = [];
    let declared: string | null = null;
    vi.stubGlobal("fetch", async () => {
      const body = new ReadableStream<Uint8Array>({
        start(controller) {
          for (const piece of pieces) controller.enqueue(new Uint8Array(piece));
          controller.close();
        },
      });
      const headers: Record<string, string> = { "content-type": "application/octet-stream" };
      if (declared !== null) headers["content-length"] = declared;
      return new Response(body, { headers });
    });
    const read = async () => [...(await invoke<Uint8Array>("fs_read_bytes", { root: null, path: "a" }))];
    for (const [given, size, expected] of [
      [[[1, 2], [3], [4, 5, 6]], "6", [1, 2, 3, 4, 5, 6]],
      [[[1, 2], [3], [4, 5, 6]], null, [1, 2, 3, 4, 5, 6]],
      // Declared short or long: what arrived is what counts.
      [
        [
          [1, 2],
          [3, 4, 5],
        ],
        "2",
        [1, 2, 3, 4, 5],
      ],
      [[[1], [2]], "9", [1, 2]],
      [[], "0", []],
    ] as [number[][], string | null, number[]][]) {
      pieces = given;
      declared = size;
      expect(await read(), `${JSON.stringify(given)} as ${size}`).toEqual(expected);
    }
  });
});
