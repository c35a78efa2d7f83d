// Lexing time of long Markdown answers in the page's own lexing worker, in the real program
// (pelmora-gui under Xvfb, driven over WebDriver): answers of 225, 450 and 900 paragraphs and one
// of 1.6 million characters in paragraphs, each beside one paragraph of words of the same length
// lexed by the same worker in the same run. Lexing is linear when the ratios stay near 1 and the
// times double with the paragraphs. RUNS sets the repeats per text (median shown).
import { chatRecord, userMessage, answer } from "../tests/support/pageProbe";
import { startGui } from "../tests/webkit/support/session";

const RUNS = Number(process.env.RUNS ?? 3);
/** An answer this long is lexed in the worker (twice the page's threshold). */
const WORKER_ANSWER_CHARS = 128 * 1024;

// In the page: one paragraph of prose with inline marks, so the block rules run once per paragraph.
const MEASURE = `
  const [url, options, runs] = arguments;
  const paragraph = "Questa è una frase di prova con *enfasi* e \`codice\` e un [link](https://example.test/x) qui. ".repeat(5);
  const paragraphs = (count) => Array.from({ length: count }, (_, i) => i + " " + paragraph).join("\\n\\n");
  const words = (length) => "parola ".repeat(Math.ceil(length / 7)).slice(0, length);
  const worker = new Worker(url, options);
  const lex = (text) => new Promise((resolve) => {
    const started = performance.now();
    worker.onmessage = (event) => resolve({ ms: performance.now() - started, ok: event.data.ok });
    worker.postMessage({ text });
  });
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const rows = [];
  await lex(paragraphs(50));
  for (const [name, text] of [
    ["225 paragraphs", paragraphs(225)],
    ["450 paragraphs", paragraphs(450)],
    ["900 paragraphs", paragraphs(900)],
    ["1.6 M characters in paragraphs", paragraphs(Math.ceil(1_600_000 / (paragraph.length + 6)))],
  ]) {
    const many = [];
    const one = [];
    for (let run = 0; run < runs; run++) {
      const a = await lex(text);
      const b = await lex(words(text.length));
      if (!a.ok || !b.ok) throw new Error("lexing failed");
      many.push(a.ms);
      one.push(b.ms);
    }
    rows.push({ name, length: text.length, many: median(many), one: median(one) });
  }
  worker.terminate();
  return rows;`;

const now = 1_800_000_000_000;
const gui = await startGui({
  files: {
    "chats/k.json": chatRecord(
      "k",
      "Lunga",
      [userMessage("u1", "Testo"), answer("a1", "parola ".repeat(WORKER_ANSWER_CHARS / 7))],
      now,
    ),
    "chats/index.json": [{ id: "k", title: "Lunga", updatedAt: now }],
  },
});
try {
  // The worker's address as the page builds it: caught when the long answer is lexed.
  await gui.run(`
    const Real = window.Worker;
    window.Worker = class extends Real {
      constructor(...args) { super(...args); window.__lexWorker = [String(args[0]), args[1]]; }
    };`);
  await (await gui.find(".chat-row[data-chat=k]")).click();
  await gui.waitUntil(`return !!window.__lexWorker;`, 60_000);
  const [url, options] = await gui.run<[string, unknown]>(`return window.__lexWorker;`);
  // Started here and read when done: a lexing slower than the driver's script bound is measured too.
  await gui.run(
    `window.__lexRows = null;
     (async () => {${MEASURE}})(...arguments).then((rows) => (window.__lexRows = rows), (err) => (window.__lexRows = String(err)));`,
    url,
    options,
    RUNS,
  );
  const rows = await gui.waitUntil<{ name: string; length: number; many: number; one: number }[] | string>(
    `return window.__lexRows;`,
    30 * 60_000,
  );
  if (typeof rows === "string") throw new Error(rows);
  console.log(`lexing in the page's worker, ${RUNS} runs each (median)`);
  for (const row of rows)
    console.log(
      `  ${row.name} (${row.length} chars): ${row.many.toFixed(0)} ms; one paragraph as long: ${row.one.toFixed(0)} ms; ratio ${(row.many / row.one).toFixed(2)}`,
    );
} finally {
  await gui.close();
}
