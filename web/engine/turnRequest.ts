// The chat in the provider's form: the summary in place of what it covers, calls the chat never
// answered marked as interrupted, attached files inlined and tool images sent as user pictures.
import type { AssistantMessage, ChatMessage, ImageRef, UserMessage } from "../storage/records";
import { keptWith } from "../storage/kept";
import type { ProviderContentPart, ProviderMessage } from "../provider/providerTypes";
import type { ChatSummaryRef } from "./turnTypes";

const INTERRUPTED_CALL = "Operazione interrotta.";

function fileBlock(name: string, content: string): string {
  return `<file path=${JSON.stringify(name)}>\n${content}\n</file>`;
}

const NO_PARTS: readonly ProviderContentPart[] = [];

function imageParts(images: ImageRef[] | undefined, urls: Map<string, string>): readonly ProviderContentPart[] {
  // Most messages have no pictures: nothing is made for them (a long history has thousands).
  if (!images?.length) return NO_PARTS;
  const parts: ProviderContentPart[] = [];
  for (const image of images) {
    const url = urls.get(image.file);
    if (url !== undefined) parts.push({ type: "image_url", image_url: { url } });
  }
  return parts;
}

/**
 * The provider's form of a message that depends on nothing else (a user message without
 * pictures, an answer, a tool result, a verification request), kept with the chat message it
 * came from: chat messages and request messages are never changed once built, so a long
 * history is turned into request messages once, and their sizes are measured once too.
 */
const converted = new WeakMap<object, ProviderMessage>();
const nudges = new WeakMap<object, ProviderMessage>();

function assistantMessage(m: Extract<ChatMessage, { role: "assistant" }>): ProviderMessage {
  const calls = m.toolCalls ?? [];
  const message: ProviderMessage = { role: "assistant", content: m.content === "" ? null : m.content };
  if (calls.length > 0) {
    message.tool_calls = calls.map((call) => ({
      id: call.id,
      type: "function" as const,
      function: { name: call.name, arguments: call.arguments === "" ? "{}" : call.arguments },
    }));
  }
  return message;
}

/** A user message's text with its attached files inlined. */
function userText(m: UserMessage): string {
  return m.attachments?.length
    ? `${m.content}\n\n${m.attachments.map((a) => fileBlock(a.name, a.content)).join("\n\n")}`
    : m.content;
}

const NO_CALLS: Readonly<NonNullable<AssistantMessage["toolCalls"]>> = [];

/** The chat in the provider's form: summary, interrupted calls and tool images included. */
export function toRequestMessages(
  system: string,
  messages: readonly ChatMessage[],
  summary: ChatSummaryRef | undefined,
  imageUrls: Map<string, string>,
): ProviderMessage[] {
  const out: ProviderMessage[] = [{ role: "system", content: system }];
  let rest = messages;
  if (summary) {
    const at = messages.findIndex((m) => m.id === summary.upToId);
    if (at >= 0) {
      out.push({ role: "system", content: `## Riassunto della conversazione precedente\n${summary.text}` });
      rest = messages.slice(at + 1);
    }
  }
  const callIds = new Set<string>();
  const answered = new Set<string>();
  for (const m of rest) {
    if (m.role === "assistant" && m.toolCalls) for (const call of m.toolCalls) callIds.add(call.id);
    if (m.role === "tool") answered.add(m.toolCallId);
  }
  let pending: { tool: string; parts: readonly ProviderContentPart[] }[] = [];
  const flush = () => {
    if (pending.length === 0) return;
    for (const group of pending) {
      out.push({
        role: "user",
        content: [{ type: "text", text: `Immagini restituite dallo strumento ${group.tool}:` }, ...group.parts],
      });
    }
    pending = [];
  };

  for (const m of rest) {
    if (m.role !== "tool") flush();
    if (m.role === "user") {
      const parts = imageParts(m.images, imageUrls);
      if (parts.length > 0) out.push({ role: "user", content: [{ type: "text", text: userText(m) }, ...parts] });
      else out.push(keptWith(converted, m, () => ({ role: "user", content: userText(m) })));
    } else if (m.role === "assistant") {
      const calls = m.toolCalls ?? NO_CALLS;
      if (m.content === "" && calls.length === 0) continue;
      out.push(keptWith(converted, m, () => assistantMessage(m)));
      if (m.nudge && calls.length === 0) out.push(keptWith(nudges, m, () => ({ role: "user", content: m.nudge! })));
      for (const call of calls) {
        if (!answered.has(call.id)) out.push({ role: "tool", tool_call_id: call.id, content: INTERRUPTED_CALL });
      }
    } else if (callIds.has(m.toolCallId)) {
      out.push(keptWith(converted, m, () => ({ role: "tool", tool_call_id: m.toolCallId, content: m.content })));
      const parts = imageParts(m.images, imageUrls);
      if (parts.length > 0) pending.push({ tool: m.toolName, parts });
    }
  }
  flush();
  return out;
}
