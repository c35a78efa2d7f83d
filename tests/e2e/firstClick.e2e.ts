// A chat clicked the moment the chat list appears after start-up, in the real program: the
// background services, whose start comes due just then, start only once that chat has been
// drawn, so their first run does not hold up the click.
import { describe, expect, it } from "vitest";
import { answer, chatRecord, runInPage, userMessage } from "../support/pageProbe";
import type { ChatRecord } from "../../web/storage/records";

const COUNT = 10_000;

// The row is clicked in the same task that put it in the page (a mutation observer's callback),
// and the chat's answer is noted as soon as it is in the page: no frame passes unseen between.
const SCRIPT = `
  const target = 'c${COUNT - 1}';
  const seen = {};
  await new Promise((done) => {
    const check = () => {
      const row = document.querySelector('.chat-row[data-chat="' + target + '"]');
      if (!seen.click && row) {
        seen.servicesBefore = performance.getEntriesByName("pelmora:services-started").length;
        seen.click = performance.now();
        row.click();
      }
      const shown = [...document.querySelectorAll(".message.assistant")].some((m) => m.textContent.includes("risposta ${COUNT - 1}"));
      if (seen.click && shown) {
        seen.shown = performance.now();
        watcher.disconnect();
        done();
      }
    };
    const watcher = new MutationObserver(check);
    watcher.observe(document.body, { childList: true, subtree: true, characterData: true });
    check();
  });
  const services = await waitFor(() => performance.getEntriesByName("pelmora:services-started")[0], 30000);
  return { ...seen, services: services.startTime };`;

function manyChats(count: number): ChatRecord[] {
  return Array.from({ length: count }, (_, i) =>
    chatRecord(
      `c${i}`,
      `Chat ${i}`,
      [userMessage(`u${i}`, "ciao"), answer(`a${i}`, `risposta ${i}`)],
      1_700_000_000_000 + i,
    ),
  );
}

describe("the first click after start-up", () => {
  it("draws the chat before the background services start", async () => {
    const { value } = await runInPage<{ servicesBefore: number; click: number; shown: number; services: number }>(
      SCRIPT,
      { chats: manyChats(COUNT), timeoutMs: 90_000 },
    );
    // The click came before the services' start (else this run shows nothing), and they waited.
    expect(value.servicesBefore).toBe(0);
    expect(value.shown).toBeGreaterThan(value.click);
    expect(value.services).toBeGreaterThan(value.shown);
  });
});
