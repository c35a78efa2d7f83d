// Pieces the page benchmarks share: the long chat they open and the median of their runs.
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
