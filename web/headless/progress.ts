// What a headless run shows of its work on standard error: for every tool the model calls,
// the text it wrote before asking (once), the call with its arguments, and the result once
// the tool has finished. The final answer is not printed here.
import type { AssistantMessage, ChatMessage, ToolMessage } from "../storage/records";
import { messages } from "../texts/index";
import { asLine } from "./jobOutput";

export const ARGUMENT_TEXT_LIMIT = 200;
export const RESULT_TEXT_LIMIT = 2_000;

/** The first `limit` characters and a note of how many were left out. */
export function cutText(text: string, limit: number): string {
  const chars = Array.from(text);
  if (chars.length <= limit) return text;
  return chars.slice(0, limit).join("") + messages.cli.omitted(chars.length - limit);
}

function cutStrings(value: unknown): unknown {
  if (typeof value === "string") return cutText(value, ARGUMENT_TEXT_LIMIT);
  if (Array.isArray(value)) return value.map(cutStrings);
  if (value !== null && typeof value === "object") {
    return Object.fromEntries(Object.entries(value).map(([key, inner]) => [key, cutStrings(inner)]));
  }
  return value;
}

/** The call's arguments as compact JSON with long texts cut; raw text, cut, when not JSON. */
export function argumentsLine(text: string): string {
  let parsed: unknown;
  try {
    parsed = text === "" ? {} : JSON.parse(text);
  } catch {
    return cutText(text, ARGUMENT_TEXT_LIMIT);
  }
  return JSON.stringify(cutStrings(parsed));
}

/**
 * A printer for one turn, looking at the messages from `start` on. It is handed the whole
 * list on every update and remembers what it has already printed.
 */
export function progressPrinter(start: number, print: (line: string) => void): (list: readonly ChatMessage[]) => void {
  const printedTexts = new Set<string>();
  const printedCalls = new Set<string>();
  const printedResults = new Set<string>();

  return (list) => {
    for (let i = start; i < list.length; i++) {
      const tool = list[i];
      if (tool.role !== "tool") continue;
      if (!printedCalls.has(tool.id)) {
        printedCalls.add(tool.id);
        let asking: AssistantMessage | undefined;
        for (let j = i - 1; j >= 0; j--) {
          const m = list[j];
          if (m.role === "assistant") {
            asking = m;
            break;
          }
        }
        if (asking && !printedTexts.has(asking.id)) {
          printedTexts.add(asking.id);
          const said = asking.content.trim();
          if (said !== "") print(asLine(said));
        }
        const call = asking?.toolCalls?.find((c) => c.id === tool.toolCallId);
        const name = tool.toolName || call?.name || "?";
        print(asLine(`${messages.cli.toolCall} ${name} ${argumentsLine(call?.arguments ?? "")}`));
      }
      if (!tool.running && !printedResults.has(tool.id)) {
        printedResults.add(tool.id);
        print(asLine(resultLine(tool)));
      }
    }
  };
}

function resultLine(tool: ToolMessage): string {
  const label = tool.error !== undefined ? messages.cli.toolError : messages.cli.toolResult;
  return `${label} ${cutText(tool.content.trim(), RESULT_TEXT_LIMIT)}`;
}
