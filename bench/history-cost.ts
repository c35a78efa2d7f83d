// Costs that used to grow with everything ever written, at 10,000: the request of a chat of
// 10,000 messages fitted to a 128,000-token window before it is sent (against sending it whole),
// and one chat save with 10,000 chats in the index, the index kept in memory (against reading
// it again for every save). Run by bench/history-cost.sh.
import { createMemoryStorage, createPreviewBackend, DATA_KEY_PREFIX } from "../web/backend/preview";
import { loadChatIndex, saveChat } from "../web/storage/chats";
import type { ChatRecord } from "../web/storage/records";
import { estimateTokens, requestBudget, trimRequest } from "../web/engine/contextBudget";
import type { ProviderMessage } from "../web/provider/providerTypes";

const MESSAGES = 10_000;
const CHATS = 10_000;
const WINDOW = 128_000;

function request(n: number): ProviderMessage[] {
  const out: ProviderMessage[] = [{ role: "system", content: "Sei Pelmora." }];
  for (let i = 0; out.length < n; i++) {
    out.push({ role: "user", content: `Domanda ${i}: ${"testo della domanda ".repeat(8)}` });
    out.push({ role: "assistant", content: `Risposta ${i}: ${"testo della risposta ".repeat(12)}` });
  }
  return out.slice(0, n);
}

function time(run: () => void, rounds = 10): number {
  run();
  const started = performance.now();
  for (let i = 0; i < rounds; i++) run();
  return (performance.now() - started) / rounds;
}

const chat = (id: string, updatedAt: number): ChatRecord => ({
  id,
  title: `Chat ${id}`,
  messages: [],
  createdAt: 0,
  updatedAt,
});

async function main(): Promise<void> {
  const whole = request(MESSAGES);
  const budget = requestBudget(WINDOW, Infinity, []);
  let fitted = whole;
  const trimMs = time(() => void (fitted = trimRequest(whole, budget).request));
  const kb = (messages: ProviderMessage[]) => (JSON.stringify(messages).length / 1024).toFixed(0);
  console.log(`request of a ${MESSAGES}-message chat, ${WINDOW}-token window`);
  console.log(`  sent whole: ${kb(whole)} KiB, ${estimateTokens(whole)} tokens (over the window)`);
  console.log(
    `  fitted before sending: ${kb(fitted)} KiB, ${estimateTokens(fitted)} tokens (budget ${budget}), ${fitted.length} messages, in ${trimMs.toFixed(1)} ms`,
  );

  const host = { openTab: () => undefined, inBackground: () => false, notify: async () => undefined, fetch };
  const storage = createMemoryStorage();
  const store = createPreviewBackend(storage, host);
  storage.setItem(
    `${DATA_KEY_PREFIX}chats/index.json`,
    JSON.stringify(Array.from({ length: CHATS }, (_, i) => ({ id: `c${i}`, title: `Chat ${i}`, updatedAt: i }))),
  );
  await loadChatIndex(store);
  const SAVES = 20;
  let started = performance.now();
  for (let i = 0; i < SAVES; i++) await saveChat(store, chat(`c${i}`, CHATS + i));
  const keptMs = (performance.now() - started) / SAVES;
  started = performance.now();
  for (let i = 0; i < SAVES; i++) {
    await loadChatIndex(store); // forgets the kept index: the save reads the file again, as before
    await saveChat(store, chat(`c${i}`, 2 * CHATS + i));
  }
  const readMs = (performance.now() - started) / SAVES;
  console.log(`one chat save with ${CHATS} chats in the index`);
  console.log(`  index read again for the save and a reload after it: ${readMs.toFixed(1)} ms`);
  console.log(`  index kept in memory, one entry changed: ${keptMs.toFixed(1)} ms (${(readMs / keptMs).toFixed(1)}x)`);
}

void main();
