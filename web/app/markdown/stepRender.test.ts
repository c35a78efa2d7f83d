import type { Token } from "marked";
import { describe, expect, it } from "vitest";
import { renderLexedInSteps, type StepServices } from "./stepRender";

/** A block of the fake text: its HTML, and markup of the text's own in it. */
const block = (html: string, raw: string[] = []) => ({ type: "paragraph", html, raw }) as unknown as Token;
type Block = { html: string; raw: string[] };

/** Services on a clock that each parse and sanitise move on by 10 ms; the work of each task is noted. */
function fakeServices() {
  let clock = 0;
  const tasks: { parsed: number; sanitized: string[]; took: number }[] = [];
  let task = { parsed: 0, sanitized: [] as string[], took: 0 };
  let started = 0;
  const services: StepServices = {
    parse: (tokens) => {
      clock += 10;
      task.parsed += tokens.length;
      return tokens.map((t) => (t as unknown as Block).html).join("");
    },
    rawHtml: (tokens) => tokens.flatMap((t) => (t as unknown as Block).raw),
    sanitize: (html) => {
      clock += 10;
      task.sanitized.push(html);
      return `[${html}]`;
    },
    now: () => clock,
    nextTask: async () => {
      tasks.push({ ...task, took: clock - started });
      task = { parsed: 0, sanitized: [], took: 0 };
      started = clock;
    },
  };
  const finish = () => tasks.push({ ...task, took: clock - started });
  return { services, tasks, finish };
}

const signal = () => new AbortController().signal;

describe("rendering lexed tokens in steps", () => {
  it("parses and sanitises in tasks of bounded time, in pieces cut between blocks", async () => {
    const { services, tasks, finish } = fakeServices();
    const tokens = Array.from({ length: 12 }, (_, i) => block(`<p>${i}</p>`));
    const html = await renderLexedInSteps({ tokens, links: {} }, signal(), services, 30, 8);
    finish();
    // Every block in order, each piece sanitised once.
    expect(html!.html.replace(/[[\]]/g, "")).toBe(tokens.map((t) => (t as unknown as Block).html).join(""));
    expect(tasks.length).toBeGreaterThan(4);
    for (const t of tasks) expect(t.took).toBeLessThanOrEqual(30);
    expect(tasks.flatMap((t) => t.sanitized).length).toBeGreaterThan(2);
  });

  it.each([
    ["an element left open", ["<div>"], 2],
    ["a line break (changes nothing after it)", ["<br>", "<br />"], 6],
  ])("after markup of the text's own (%s) cuts only as far as is safe", async (_name, raw, pieces) => {
    const { services, tasks, finish } = fakeServices();
    const tokens = [
      block("<p>a</p>"),
      block("<p>b</p>"),
      block("<p>c</p>", raw),
      block("<p>d</p>"),
      block("<p>e</p>"),
      block("<p>f</p>"),
    ];
    await renderLexedInSteps({ tokens, links: {} }, signal(), services, 0, 0);
    finish();
    const sanitized = tasks.flatMap((t) => t.sanitized);
    expect(sanitized).toHaveLength(pieces);
    expect(sanitized.join("")).toBe("<p>a</p><p>b</p><p>c</p><p>d</p><p>e</p><p>f</p>");
  });

  it("cuts only before a block that has text of its own", async () => {
    const { services, tasks, finish } = fakeServices();
    const tokens = [block("<p>a</p>"), block("<h1></h1>"), block("\n"), block("<p>b</p>")];
    await renderLexedInSteps({ tokens, links: {} }, signal(), services, 0, 0);
    finish();
    expect(tasks.flatMap((t) => t.sanitized)).toEqual(["<p>a</p><h1></h1>\n", "<p>b</p>"]);
  });

  it("stops between steps once aborted", async () => {
    const { services, tasks } = fakeServices();
    const controller = new AbortController();
    const wait = services.nextTask;
    services.nextTask = async () => {
      await wait();
      controller.abort();
    };
    const tokens = Array.from({ length: 10 }, (_, i) => block(`<p>${i}</p>`));
    expect(await renderLexedInSteps({ tokens, links: {} }, controller.signal, services, 30, 8)).toBeNull();
    expect(tasks.reduce((n, t) => n + t.parsed, 0)).toBeLessThan(10);
  });
});
