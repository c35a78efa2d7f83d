import { describe, expect, it } from "vitest";
import { ContinuedBody, HeldRun } from "./continuedBody";
import { handOver } from "./shell";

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
