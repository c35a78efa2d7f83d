// Long chats and many chats in the real program (pelmora-gui under Xvfb), sizes 10 to 10,000:
// opening a chat of N messages (time and web-process memory), a keystroke in its composer,
// start-up with N chats in the list and a click on one of them. Each figure is set beside the
// same measure at the smallest size, taken in the same run.
import { startFakeOpenAI, textReply } from "../tests/fake-openai";
import { answer, chatRecord, runInPage, userMessage } from "../tests/support/pageProbe";
import { chatJsonText } from "../web/storage/chatsText";
import type { ChatRecord } from "../web/storage/records";
import { lastMessageMarker, longChat, machineLoad, median, realisticChat, verdict } from "./support";

const SIZES = [10, 100, 1_000, 10_000];

function manyChats(count: number, spaceId?: string): ChatRecord[] {
  const chats: ChatRecord[] = [];
  for (let i = 0; i < count; i++)
    chats.push({
      ...chatRecord(
        `c${i}`,
        `Chat ${i}`,
        [userMessage(`u${i}`, "ciao"), answer(`a${i}`, `risposta ${i}`)],
        1_700_000_000_000 + i,
      ),
      spaceId,
    });
  return chats;
}

/** The data folder's other files for `chats` all in one workspace: the list and an index that names it. */
function inWorkspace(chats: ChatRecord[]): Record<string, unknown> {
  return {
    "spaces.json": [{ id: "w1", name: "Lavoro", createdAt: 1_700_000_000_000, updatedAt: 1_700_000_000_000 }],
    "chats/index.json": chats.map((c) => ({ id: c.id, title: c.title, spaceId: c.spaceId, updatedAt: c.updatedAt })),
  };
}

/** Which parts to run: CHAT_LISTS_PARTS=open,send,unbroken,start (all when unset). */
const PARTS = new Set((process.env.CHAT_LISTS_PARTS ?? "open,send,unbroken,start").split(","));
/**
 * Pages (runs) per size in every part, the sizes taking turns: twice CHAT_LISTS_RUNS less one,
 * five by default. With three, one unlucky page of either size moved a ratio by a third.
 */
const ROUNDS = 2 * Number(process.env.CHAT_LISTS_RUNS ?? 3) - 1;

/**
 * The items in the order they take in round `round`: the one that goes first alternates, so
 * that a load rising or falling over the run weighs on each alike.
 */
function inTurn<T>(items: readonly T[], round: number): T[] {
  return round % 2 === 0 ? [...items] : [...items].reverse();
}

// The chat is opened once start-up's work is done, and counts as open in the first frame that
// lays its last message out inside the list's view: a frame callback (run just before the frame
// is drawn) checks, and the time is read after that layout.
const OPEN_AND_TYPE = `
  const row = await waitFor(() => document.querySelector('[data-chat="lunga"]'));
  await sleep(1000);
  const lastInView = () => {
    const list = document.querySelector(".message-list");
    const rows = list ? [...list.querySelectorAll(".message-row")] : [];
    const last = rows.find((row) => row.textContent.replaceAll("*", "").includes(${"${"}LAST}))?.querySelector(".message");
    if (!last) return false;
    const view = list.getBoundingClientRect();
    const box = last.getBoundingClientRect();
    return box.height > 0 && box.top < view.bottom && box.bottom > view.top;
  };
  const start = performance.now();
  const visible = new Promise((done) => {
    const check = () => (lastInView() ? done(performance.now() - start) : requestAnimationFrame(check));
    requestAnimationFrame(check);
  });
  row.click();
  const ms = await visible;
  await sleep(1500);
  const field = document.querySelector(".composer-field");
  field.focus();
  // A key goes in through the editor, as typing does (setting a focused field's value from a
  // script takes a slower path of the engine's own); the time runs until the frame that shows
  // it has been drawn: the next animation frame and the rendering after it.
  const drawn = () =>
    new Promise((done) =>
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = done;
        channel.port2.postMessage(0);
      }),
    );
  const keys = [];
  for (let k = 0; k < 21; k++) {
    await frame();
    const start = performance.now();
    const shown = drawn();
    document.execCommand("insertText", false, "a");
    await shown;
    keys.push(performance.now() - start);
  }
  if (field.value.length !== 21) throw new Error("the keys did not reach the field: " + field.value.length);
  return { ms, keys };`;

const SEND = `
  await openChat("lunga");
  await sleep(500);
  const field = document.querySelector(".composer-field");
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
  const times = [];
  for (let k = 0; k < 5; k++) {
    field.focus();
    setter.call(field, "domanda " + k);
    field.dispatchEvent(new InputEvent("input", { bubbles: true }));
    await frame();
    // Seen in the task that puts the answer in the page: a poll would round each send up to its next turn.
    const shown = whenShown(() => [...document.querySelectorAll(".message.assistant")].some((m) => m.textContent.includes("fatto" + k)), 60000);
    const start = performance.now();
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    await shown;
    times.push(performance.now() - start);
    await waitFor(() => !document.querySelector(".send-button.stop"), 60000);
    await sleep(200);
  }
  return times;`;

// The composer does not wait for the chat list: the list's time is taken apart, until the row
// to click is drawn. Start-up's end is the page's own mark of the frame that first drew the
// composer, read here afterwards: the script itself starts only once the harness's question
// "is the composer there?" gets answered, and the page answers it only between its tasks, so
// the moment the script starts mostly waits for the list to be read and drawn. The first click
// lands as soon as the row is there, while start-up's background work (update check, install
// notice) still runs; the later ones, once the page is idle, each on another chat, give a median.
const START_AND_CLICK = `
  // The script may start before the frame that draws the composer (the question is answered
  // between tasks, the mark is made in that frame): its mark is waited for, within a bound.
  const drawn = await waitFor(() => performance.getEntriesByName("pelmora:composer-drawn")[0], 10000);
  const ready = drawn.startTime;
  const rowOf = (index) => document.querySelector('${"${"}ROW} [data-chat="c' + index + '"]');
  await waitFor(() => rowOf(${"${"}INDEX}), 60000);
  const listed = performance.now();
  async function click(index) {
    const row = await waitFor(() => rowOf(index));
    const start = performance.now();
    const shown = whenShown(() =>
      document.querySelector('.chat-row.active[data-chat="c' + index + '"]') &&
      [...document.querySelectorAll(".message.assistant")].some((m) => m.textContent.includes("risposta " + index)));
    row.click();
    await shown;
    void document.body.offsetHeight;
    await frame();
    return performance.now() - start;
  }
  const first = await click(${"${"}INDEX});
  if (${"${"}FIRST_ONLY}) return { ready, listed, click: first, idleClick: 0 };
  await sleep(1500);
  const later = [];
  for (let k = 1; k <= 5; k++) {
    later.push(await click(${"${"}INDEX} - k));
    await sleep(300);
  }
  later.sort((a, b) => a - b);
  return { ready, listed, click: first, idleClick: later[2] };`;

/** One page's opening: its time, its median keystroke and its web processes' memory. */
interface Opening {
  ms: number;
  key: number;
  mb: number;
}

async function openAndType() {
  // At a few tens of milliseconds one page's luck (its process start, the machine's load then)
  // moves an opening by half: each figure is the median over the rounds' pages, the sizes taking
  // turns in an order that alternates, after a round shown but not counted.
  console.log(
    `opening a chat of N messages (as a long work leaves it: ${(Buffer.byteLength(chatJsonText(realisticChat("lunga", 10_000))) / 1e6).toFixed(1)} MB for 10,000) until its last message is in view, and a keystroke in it; medians of ${ROUNDS} pages per size, taking turns, after a round not counted; ${machineLoad()}`,
  );
  const page = async (size: number): Promise<Opening> => {
    const chat = realisticChat("lunga", size);
    const { value, webPssKb } = await runInPage<{ ms: number; keys: number[] }>(
      OPEN_AND_TYPE.replace("${LAST}", JSON.stringify(lastMessageMarker(chat))),
      {
        chats: [chat],
        // As the program leaves a chat it wrote.
        tails: true,
        timeoutMs: 120_000,
      },
    );
    return { ms: value.ms, key: median(value.keys), mb: webPssKb / 1024 };
  };
  const warm: number[] = [];
  for (const size of SIZES) warm.push((await page(size)).ms);
  const pages: Record<number, Opening[]> = Object.fromEntries(SIZES.map((s) => [s, []]));
  for (let round = 0; round < ROUNDS; round++) {
    for (const size of inTurn(SIZES, round)) pages[size].push(await page(size));
  }
  const open: Record<number, Opening> = {};
  for (const size of SIZES) {
    const of = (pick: (p: Opening) => number) => median(pages[size].map(pick));
    open[size] = { ms: of((p) => p.ms), key: of((p) => p.key), mb: Math.max(...pages[size].map((p) => p.mb)) };
    console.log(
      `  ${String(size).padStart(6)} messages: open ${open[size].ms.toFixed(0)} ms (${pages[size].map((p) => p.ms.toFixed(0)).join("/")}), web processes up to ${open[size].mb.toFixed(0)} MB, keystroke until drawn, median ${open[size].key.toFixed(1)} ms`,
    );
  }
  const big = open[SIZES.at(-1)!];
  const ratio = big.ms / open[10].ms;
  console.log(
    `  10,000 against 10: last message in view ${ratio.toFixed(2)}x (${big.ms.toFixed(0)} vs ${open[10].ms.toFixed(0)} ms; target <= 1.2x: ${verdict(ratio, 1.2)}; and < 500 ms, < 250 MB), keystroke ${(big.key / open[10].key).toFixed(2)}x (target < 16 ms); not counted ${warm.map((ms) => ms.toFixed(0)).join("/")}; ${machineLoad()}`,
  );
}

async function send() {
  // One page's sends lean on that page's luck (its process start, the machine's load then): the
  // two sizes take turns, a page each, and each figure is the median of all its sends. The size
  // that opens a round alternates, so that a load rising or falling over the run, or the first
  // page's colder caches, weighs on both alike; a first round, shown but not counted, warms the
  // caches (the files, the program, the fake provider) that the first page would pay for alone.
  console.log(
    `send in a chat of N messages until the answer shows (the provider answers at once); ${ROUNDS} pages per size, taking turns, after a round not counted`,
  );
  const fake = await startFakeOpenAI();
  fake.models = [{ id: "fake-model", object: "model" }];
  const files = {
    "config.json": {
      providers: [{ id: "fake", name: "Finto", baseUrl: fake.baseUrl, apiKey: "" }],
      defaultModel: "fake::fake-model",
      contextWindow: 10_000_000,
      mcpServers: {},
    },
  };
  const page = async (size: number) => {
    fake.reply("/chat/completions", ...Array.from({ length: 5 }, (_, i) => textReply([`fatto${i}`])));
    const { value } = await runInPage<number[]>(SEND, {
      chats: [longChat("lunga", size)],
      files,
      timeoutMs: 120_000,
    });
    return value;
  };
  const warm = [await page(10), await page(10_000)].map(median);
  const times: Record<number, number[]> = { 10: [], 10_000: [] };
  const pageMedians: Record<number, number[]> = { 10: [], 10_000: [] };
  for (let round = 0; round < ROUNDS; round++)
    for (const size of inTurn([10, 10_000], round)) {
      const value = await page(size);
      times[size].push(...value);
      pageMedians[size].push(median(value));
    }
  await fake.close();
  const sends: Record<number, number> = {};
  for (const size of [10, 10_000]) {
    sends[size] = median(times[size]);
    console.log(
      `  ${String(size).padStart(6)} messages: send to answer shown, median ${sends[size].toFixed(0)} ms of ${times[size].length} sends (each page's median: ${pageMedians[size].map((t) => t.toFixed(0)).join(", ")})`,
    );
  }
  const ratio = sends[10_000] / sends[10];
  console.log(
    `  10,000 against 10: ${ratio.toFixed(2)}x (target <= 1.2x: ${verdict(ratio, 1.2)}), ${(sends[10_000] - sends[10]).toFixed(0)} ms more (target: under 150 ms beyond the provider's time); not counted ${warm.map((t) => t.toFixed(0)).join("/")}; ${machineLoad()}`,
  );
}

async function unbroken() {
  // Each size alternates the two cases, the first of a round taking turns, so that a change in
  // the machine's load or a warmer cache favours neither. Each page gives one figure, and on a
  // shared machine one slow page among three moved a ratio by a tenth or more at either size, so
  // both take ROUNDS pages. A first round, shown but not counted, warms the caches that the first
  // page would otherwise pay for alone.
  console.log(
    `opening a chat whose answer is one unbroken run, against normal words of the same length; medians of ${ROUNDS}, the two interleaved, after a round not counted`,
  );
  const open = async (text: string) => {
    const chat = chatRecord("lunga", "Lunga", [userMessage("u1", "ciao"), answer("a1", text)], 1_800_000_000_000);
    const { value } = await runInPage<number>(`return await openChat("lunga", ".message.assistant .markdown p");`, {
      chats: [chat],
      timeoutMs: 180_000,
    });
    return value;
  };
  for (const size of [200_000, 1_600_000]) {
    const texts = { unbroken: "x".repeat(size), words: "parola ".repeat(size / 7) };
    const times = { unbroken: [] as number[], words: [] as number[] };
    const warm = [await open(texts.unbroken), await open(texts.words)];
    for (let round = 0; round < ROUNDS; round++) {
      const order = inTurn(["unbroken", "words"] as const, round);
      for (const label of order) times[label].push(await open(texts[label]));
    }
    const unbrokenMs = median(times.unbroken);
    const wordsMs = median(times.words);
    const all = (values: number[]) => values.map((v) => v.toFixed(0)).join("/");
    const each = times.unbroken.map((ms, i) => (ms / times.words[i]).toFixed(2)).join("/");
    console.log(
      `  ${String(size).padStart(9)} characters: unbroken ${unbrokenMs.toFixed(0)} ms (${all(times.unbroken)}), words ${wordsMs.toFixed(0)} ms (${all(times.words)}), ${(unbrokenMs / wordsMs).toFixed(2)}x (target <= 1.1x); each round ${each}, not counted ${all(warm)}`,
    );
  }
}

interface StartFigures {
  ready: number;
  listed: number;
  click: number;
  idleClick: number;
  wall: number;
}

/**
 * Starts beside those that also click once idle: the start-up, the list and the first click are
 * one sample a start, and one start's luck moves them by a third (two starts of one build drew
 * the composer at 112 and 165 ms): five starts a size gave start-up ratios from 0.7 to 1.3 for
 * one build. These end after the first click.
 */
const FIRST_ONLY_RUNS = 3 * ROUNDS;

/** One start, its first click, and unless `firstOnly` its clicks once idle (else idleClick is 0). */
async function startAndClick(size: number, workspace: boolean, firstOnly = false): Promise<StartFigures> {
  const chats = manyChats(size, workspace ? "w1" : undefined);
  const began = performance.now();
  const script = START_AND_CLICK.replaceAll("${INDEX}", String(size - 1))
    .replace("${ROW}", workspace ? ".space-group" : ".free-chats")
    .replace("${FIRST_ONLY}", String(firstOnly));
  const { value } = await runInPage<Omit<StartFigures, "wall">>(script, {
    chats,
    files: workspace ? inWorkspace(chats) : {},
    timeoutMs: 120_000,
  });
  return { ...value, wall: performance.now() - began };
}

async function start() {
  // The first click is one sample a run; the sizes take turns in alternating order.
  for (const workspace of [false, true]) {
    const where = workspace ? "all in one workspace group" : "free";
    const starts = ROUNDS + FIRST_ONLY_RUNS;
    console.log(
      `start-up with N chats in the list (${where}), and a click on one; medians of ${starts} starts, taking turns (clicks once idle: of ${ROUNDS})`,
    );
    const runs: Record<number, StartFigures[]> = { 10: [], 10_000: [] };
    const firstOnly: Record<number, StartFigures[]> = { 10: [], 10_000: [] };
    for (let run = 0; run < ROUNDS; run++)
      for (const size of inTurn([10, 10_000], run)) runs[size].push(await startAndClick(size, workspace));
    for (let run = 0; run < FIRST_ONLY_RUNS; run++)
      for (const size of inTurn([10, 10_000], run)) firstOnly[size].push(await startAndClick(size, workspace, true));
    const all = (size: number) => [...runs[size], ...firstOnly[size]];
    const figures: Record<number, StartFigures> = {};
    for (const size of [10, 10_000]) {
      const of = (key: keyof StartFigures) => median(all(size).map((r) => r[key]));
      figures[size] = {
        ready: of("ready"),
        listed: of("listed"),
        click: of("click"),
        idleClick: median(runs[size].map((r) => r.idleClick)),
        wall: median(runs[size].map((r) => r.wall)),
      };
      console.log(
        `  ${String(size).padStart(6)} chats: composer ready ${figures[size].ready.toFixed(0)} ms after the page began, list drawn ${figures[size].listed.toFixed(0)} ms, process run ${figures[size].wall.toFixed(0)} ms, first click ${figures[size].click.toFixed(0)} ms, click once idle ${figures[size].idleClick.toFixed(0)} ms`,
      );
    }
    const big = figures[10_000];
    const firstClicks = all(10_000)
      .map((r) => r.click.toFixed(0))
      .join("/");
    console.log(
      `  10,000 against 10: start-up ${(big.ready / figures[10].ready).toFixed(2)}x (target <= 1.1x), list drawn ${(big.listed / figures[10].listed).toFixed(2)}x; click ${big.click.toFixed(0)} ms first, ${big.idleClick.toFixed(0)} ms once idle, ${(big.click / big.idleClick).toFixed(2)}x (targets < 100 ms, first <= 1.2x of idle); first clicks ${firstClicks}`,
    );
  }
}

async function main() {
  if (PARTS.has("open")) await openAndType();
  if (PARTS.has("send")) await send();
  if (PARTS.has("unbroken")) await unbroken();
  if (PARTS.has("start")) await start();
}

await main();
