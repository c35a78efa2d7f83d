// Pieces the page benchmarks share: the long chats they open, the median of their runs and the
// machine's load beside the figures.
import { loadavg } from "node:os";
import { answer, chatRecord, userMessage } from "../tests/support/pageProbe";
import type { ChatMessage, ChatRecord } from "../web/storage/records";

/** A chat of `count` messages, questions and Markdown answers in turn. */
export function longChat(id: string, count: number): ChatRecord {
  const messages: ChatMessage[] = [];
  for (let i = 0; messages.length < count; i++) {
    messages.push(userMessage(`u${i}`, `Domanda numero ${i}: come si fa questa cosa?`));
    if (messages.length < count)
      messages.push(
        answer(`a${i}`, `Risposta **${i}**\n\n- primo punto\n- secondo punto\n\n\`\`\`js\nconst x = ${i};\n\`\`\`\n`),
      );
  }
  return chatRecord(id, `Chat di ${count} messaggi`, messages, 1_800_000_000_000);
}

export const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

/** The machine's load now (1, 5 and 15 minutes), to print beside figures taken on a shared machine. */
export function machineLoad(): string {
  return `load ${loadavg()
    .map((l) => l.toFixed(1))
    .join(" / ")}`;
}

/** "ok" or "OVER" for a figure against its target (at most `target`). */
export const verdict = (value: number, target: number) => (value <= target ? "ok" : "OVER");

/** A small seeded generator (mulberry32): the same chat in every run. */
function seeded(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WORDS = (
  "il la un una che non per con come questo quella file funzione progetto errore valore tabella " +
  "cartella modulo test risultato dati riga codice chiamata risposta domanda server client prova " +
  "configurazione versione pagina utente elenco campo tempo memoria lettura scrittura percorso"
).split(" ");

/**
 * A chat of `count` messages as a person's long work with the assistant leaves it (about 4.6 MB
 * for 10,000 as the program writes it): questions of a line or a few, answers in Markdown of a
 * paragraph to a page with lists and code, and one turn in three reading a file with a tool
 * before it answers, the usage and times of each answer recorded.
 */
export function realisticChat(id: string, count: number): ChatRecord {
  const random = seeded(count);
  const pick = <T>(items: readonly T[]) => items[Math.floor(random() * items.length)];
  const words = (n: number) => Array.from({ length: n }, () => pick(WORDS)).join(" ");
  const sentence = () => {
    const text = words(5 + Math.floor(random() * 12));
    return `${text[0].toUpperCase()}${text.slice(1)}.`;
  };
  const paragraph = () => Array.from({ length: 1 + Math.floor(random() * 3) }, sentence).join(" ");
  const code = (turn: number) =>
    Array.from(
      { length: 3 + Math.floor(random() * 7) },
      (_, i) => `  const ${pick(WORDS)}${i} = leggi("${pick(WORDS)}", ${turn + i});`,
    ).join("\n");
  const answerText = (turn: number) => {
    const blocks = [`Risposta **${turn}**: ${paragraph()}`];
    for (let b = Math.floor(random() * 3); b > 0; b--) {
      const kind = random();
      if (kind < 0.4) blocks.push(paragraph());
      else if (kind < 0.7)
        blocks.push(Array.from({ length: 2 + Math.floor(random() * 4) }, () => `- ${sentence()}`).join("\n"));
      else blocks.push(`\`\`\`js\nfunction passo${turn}() {\n${code(turn)}\n}\n\`\`\``);
    }
    return blocks.join("\n\n");
  };
  const messages: ChatMessage[] = [];
  let at = 1_700_000_000_000;
  for (let turn = 0; messages.length < count; turn++) {
    at += 60_000;
    messages.push({ id: `u${turn}`, role: "user", content: `Domanda numero ${turn}: ${paragraph()}`, createdAt: at });
    const usage = () => ({
      input: 2_000 + Math.floor(random() * 20_000),
      output: 50 + Math.floor(random() * 800),
      context: 128_000,
    });
    if (random() < 1 / 3 && messages.length + 3 <= count) {
      const callId = `call_${turn}`;
      const path = `src/${pick(WORDS)}/${pick(WORDS)}.ts`;
      messages.push({
        id: `c${turn}`,
        role: "assistant",
        content: "",
        model: "fake::fake-model",
        createdAt: at + 1_000,
        toolCalls: [{ id: callId, name: "read_file", arguments: JSON.stringify({ path }) }],
        usage: usage(),
        endedAt: at + 2_000,
      });
      messages.push({
        id: `t${turn}`,
        role: "tool",
        toolCallId: callId,
        toolName: "read_file",
        content: `export function ${pick(WORDS)}() {\n${code(turn)}\n}\n`,
        createdAt: at + 2_100,
      });
    }
    if (messages.length < count)
      messages.push({
        id: `a${turn}`,
        role: "assistant",
        content: answerText(turn),
        model: "fake::fake-model",
        createdAt: at + 3_000,
        usage: usage(),
        endedAt: at + 9_000,
      });
  }
  return chatRecord(id, `Chat di ${count} messaggi`, messages, 1_800_000_000_000);
}

/**
 * Text that only the chat's last message shows (its Markdown marks left out), to find its row
 * whichever record shows it: the chat's last messages read first, or the whole chat.
 */
export function lastMessageMarker(chat: ChatRecord): string {
  const last = chat.messages.at(-1)!;
  const turn = last.id.slice(1);
  if (last.role === "user") return `Domanda numero ${turn}:`;
  if (last.role === "tool") throw new Error("the chat ends on a tool's result");
  return `Risposta ${turn}:`;
}
