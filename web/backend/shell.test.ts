import { afterEach, describe, expect, it, vi } from "vitest";
import { ContinuedBody, HeldRun } from "./continuedBody";
import { handOver, invoke, invokeRaw, shellCall } from "./shell";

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

  /** A page with the shell's internals whose fetch records what it was asked to send. */
  function page() {
    const sent: { url: string; headers: Record<string, string>; size: number }[] = [];
    vi.stubGlobal("window", { __PELMORA__: { token: "t" } });
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      const body = init.body as string | Uint8Array;
      sent.push({ url, headers: init.headers as Record<string, string>, size: body.length });
      return new Response("null", { headers: { "content-type": "application/json" } });
    });
    return sent;
  }

  const MiB = 1024 * 1024;
  it.each([
    [
      "JSON arguments past 64 MiB",
      () => invoke("fs_write", { root: null, path: "a", content: "x".repeat(64 * MiB) }),
      "Richiesta troppo grande per il comando `fs_write` (oltre 64 MiB)",
    ],
    [
      "JSON arguments whose UTF-8 passes 64 MiB",
      () => invoke("fs_write", { root: null, path: "a", content: "é".repeat(33 * MiB) }),
      "Richiesta troppo grande per il comando `fs_write` (oltre 64 MiB)",
    ],
    [
      "a raw body past its command's bound",
      () => invokeRaw("data_write_bytes", new Uint8Array(256 * MiB + 1), { path: "a" }),
      "Richiesta troppo grande per il comando `data_write_bytes` (oltre 256 MiB)",
    ],
    [
      "a shell operation's arguments past 1 MiB",
      () => shellCall("notify", { title: "t", body: "x".repeat(MiB) }),
      "Richiesta troppo grande per la funzione `notify` (oltre 1 MiB)",
    ],
  ])("%s is refused in the page, nothing sent", async (_, call, refusal) => {
    const sent = page();
    await expect(call()).rejects.toBe(refusal);
    expect(sent).toEqual([]);
  });

  it("sends what fits, declaring the length of what it had to measure", async () => {
    const sent = page();
    await invoke("fs_write", { root: null, path: "a", content: "é".repeat(31 * MiB) });
    await invoke("fs_read", { root: null, path: "a" });
    await invokeRaw("data_write_bytes", new Uint8Array(10), { path: "a" });
    expect(sent.map((s) => [s.url, s.headers["x-pelmora-length"], s.size])).toEqual([
      ["pelmora://localhost/__ipc/fs_write", String(62 * MiB + 37), 62 * MiB + 37],
      ["pelmora://localhost/__ipc/fs_read", undefined, 24],
      ["pelmora://localhost/__ipc/data_write_bytes", "10", 10],
    ]);
  });
});
