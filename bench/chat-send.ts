// Sending in a long chat against a short one in the real program (pelmora-gui under Xvfb, a
// local fake provider that answers at once): the time from Enter until the answer shows, and a
// timeline of the last send of each size (every call to the program with its start, end and
// body size, and the main thread's longest busy stretches) to show where the time goes.
// SEND_SIZES=10,1000,10000 and SEND_WINDOW (the context window) change the runs. One page's
// sends lean on that page's luck (its start, the machine's load then): the sizes take turns, a
// page each, for SEND_ROUNDS rounds, and each figure is the median of all its sends. The size
// that opens a round alternates, so that a load rising or falling over the run weighs on every
// size alike. A page's first send is listed apart too: it is the one that finds nothing of the
// history made yet.
import { startFakeOpenAI, textReply } from "../tests/fake-openai";
import { runInPage } from "../tests/support/pageProbe";
import { longChat, median } from "./support";

const SENDS = Number(process.env.SEND_COUNT ?? 7);
const ROUNDS = Number(process.env.SEND_ROUNDS ?? 3);

interface Timeline {
  calls: { what: string; start: number; end: number; bytes: number }[];
  busy: { start: number; ms: number }[];
  shown: number;
  settled: number;
  marks: { name: string; at: number }[];
  /** When the send began, in milliseconds since 1970, to line the marks up with other logs. */
  epoch: number;
}

const SEND = `
  await openChat("lunga");
  await sleep(500);
  const field = document.querySelector(".composer-field");
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
  let origin = 0;
  let calls = [];
  const plainFetch = window.fetch;
  window.fetch = function (input, init) {
    const url = String(input instanceof Request ? input.url : input);
    const entry = { what: url.replace("pelmora://localhost/", ""), start: performance.now() - origin, end: -1, bytes: 0 };
    const body = init && init.body;
    entry.bytes = typeof body === "string" ? body.length : body && body.byteLength ? body.byteLength : 0;
    calls.push(entry);
    const done = () => (entry.end = performance.now() - origin);
    const out = plainFetch.call(this, input, init);
    out.then(done, done);
    return out;
  };
  let busy = [];
  let beat = true;
  let last = performance.now();
  const heartbeat = () => {
    const now = performance.now();
    if (now - last > 8) busy.push({ start: last - origin, ms: now - last });
    last = now;
    if (beat) setTimeout(heartbeat, 0);
  };
  const times = [];
  const timelines = [];
  for (let k = 0; k < ${SENDS}; k++) {
    field.focus();
    setter.call(field, "domanda " + k);
    field.dispatchEvent(new InputEvent("input", { bubbles: true }));
    await frame();
    calls = [];
    busy = [];
    origin = performance.now();
    last = origin;
    beat = true;
    setTimeout(heartbeat, 0);
    // Seen in the task that puts the answer in the page: a poll would round each send up to its next turn.
    const answered = whenShown(() => [...document.querySelectorAll(".message.assistant")].some((m) => m.textContent.includes("fatto" + k)), 60000);
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    await answered;
    const shown = performance.now() - origin;
    times.push(shown);
    await waitFor(() => !document.querySelector(".send-button.stop"), 60000);
    await sleep(300);
    beat = false;
    const marks = performance.getEntriesByType("mark").filter((m) => m.startTime >= origin).map((m) => ({ name: m.name, at: m.startTime - origin }));
    performance.clearMarks();
    timelines.push({ marks, epoch: performance.timeOrigin + origin, calls, busy: busy.sort((a, b) => b.ms - a.ms).slice(0, 8), shown, settled: performance.now() - origin });
  }
  window.fetch = plainFetch;
  return { times, timelines };`;

function printTimeline(t: Timeline): void {
  console.log(`    answer shown at ${t.shown.toFixed(0)} ms`);
  for (const c of t.calls)
    console.log(
      `      ${c.start.toFixed(0).padStart(6)} – ${c.end.toFixed(0).padStart(6)} ms  ${c.what.slice(0, 40).padEnd(40)} ${(c.bytes / 1024).toFixed(0)} KiB`,
    );
  if (t.marks.length > 0)
    console.log(
      `      marks (send began at ${t.epoch.toFixed(1)}): ${t.marks.map((m) => `${m.name} ${m.at.toFixed(1)}`).join(", ")}`,
    );
  console.log(
    `      longest busy stretches: ${t.busy.map((b) => `${b.ms.toFixed(0)} ms at ${b.start.toFixed(0)}`).join(", ")}`,
  );
}

async function main() {
  const sizes = (process.env.SEND_SIZES ?? "10,10000").split(",").map(Number);
  console.log("send in a chat of N messages until the answer shows (the provider answers at once)");
  const fake = await startFakeOpenAI();
  fake.models = [{ id: "fake-model", object: "model" }];
  const files = {
    "config.json": {
      providers: [{ id: "fake", name: "Finto", baseUrl: fake.baseUrl, apiKey: "" }],
      defaultModel: "fake::fake-model",
      contextWindow: Number(process.env.SEND_WINDOW ?? 10_000_000),
      mcpServers: {},
    },
  };
  const times: Record<number, number[]> = {};
  const pages: Record<number, number[][]> = {};
  for (let round = 0; round < ROUNDS; round++)
    for (const size of round % 2 === 0 ? sizes : [...sizes].reverse()) {
      fake.reply("/chat/completions", ...Array.from({ length: SENDS }, (_, i) => textReply([`fatto${i}`])));
      const { value } = await runInPage<{ times: number[]; timelines: Timeline[] }>(SEND, {
        chats: [longChat("lunga", size)],
        files,
        timeoutMs: 180_000,
      });
      (times[size] ??= []).push(...value.times);
      (pages[size] ??= []).push(value.times);
      // Each page's send whose time is its median, or every send with SEND_TIMELINE=all.
      const middle = median(value.times);
      const shown =
        process.env.SEND_TIMELINE === "all" ? value.timelines : value.timelines.filter((t) => t.shown === middle);
      if (process.env.SEND_TIMELINE) {
        console.log(`  ${size} messages, round ${round + 1}:`);
        for (const t of shown) printTimeline(t);
      }
    }
  await fake.close();
  const sends: Record<number, number> = {};
  for (const size of sizes) {
    sends[size] = median(times[size]);
    console.log(
      `  ${String(size).padStart(6)} messages: send to answer shown, median ${sends[size].toFixed(0)} ms of ${times[size].length} sends (each page: ${pages[size].map((p) => p.map((t) => t.toFixed(0)).join(" ")).join(" | ")}; first sends: ${pages[size].map((p) => p[0].toFixed(0)).join(", ")})`,
    );
  }
  const [small, large] = [sizes[0], sizes.at(-1)!];
  console.log(
    `  ${large} against ${small}: ${(sends[large] / sends[small]).toFixed(2)}x, ${(sends[large] - sends[small]).toFixed(0)} ms more (targets: <= 1.2x, and under 150 ms beyond the provider's time)`,
  );
}

await main();
