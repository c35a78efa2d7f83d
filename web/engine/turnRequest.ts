// The chat in the provider's form: the summary in place of what it covers, calls the chat never
// answered marked as interrupted, attached files inlined and tool images sent as user pictures.
import type { ChatMessage, ImageRef } from "../storage/records";
import type { ProviderContentPart, ProviderMessage } from "../provider/providerTypes";
import type { ChatSummaryRef } from "./turnTypes";

const INTERRUPTED_CALL = "Operazione interrotta.";

function fileBlock(name: string, content: string): string {
  return `<file path=${JSON.stringify(name)}>\n${content}\n</file>`;
}

function imageParts(images: ImageRef[] | undefined, urls: Map<string, string>): ProviderContentPart[] {
  const parts: ProviderContentPart[] = [];
  for (const image of images ?? []) {
    const url = urls.get(image.file);
    if (url !== undefined) parts.push({ type: "image_url", image_url: { url } });
  }
  return parts;
}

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
    if (m.role === "assistant") for (const call of m.toolCalls ?? []) callIds.add(call.id);
    if (m.role === "tool") answered.add(m.toolCallId);
  }
  let pending: { tool: string; parts: ProviderContentPart[] }[] = [];
  const flush = () => {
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
      let text = m.content;
      if (m.attachments?.length) text += `\n\n${m.attachments.map((a) => fileBlock(a.name, a.content)).join("\n\n")}`;
      const parts = imageParts(m.images, imageUrls);
      out.push({ role: "user", content: parts.length > 0 ? [{ type: "text", text }, ...parts] : text });
    } else if (m.role === "assistant") {
      const calls = m.toolCalls ?? [];
      if (m.content === "" && calls.length === 0) continue;
      const message: ProviderMessage = { role: "assistant", content: m.content === "" ? null : m.content };
      if (calls.length > 0) {
        message.tool_calls = calls.map((call) => ({
          id: call.id,
          type: "function" as const,
          function: { name: call.name, arguments: call.arguments === "" ? "{}" : call.arguments },
        }));
      }
      out.push(message);
      if (m.nudge && calls.length === 0) out.push({ role: "user", content: m.nudge });
      for (const call of calls) {
        if (!answered.has(call.id)) out.push({ role: "tool", tool_call_id: call.id, content: INTERRUPTED_CALL });
      }
    } else if (callIds.has(m.toolCallId)) {
      out.push({ role: "tool", tool_call_id: m.toolCallId, content: m.content });
      const parts = imageParts(m.images, imageUrls);
      if (parts.length > 0) pending.push({ tool: m.toolName, parts });
    }
  }
  flush();
  return out;
}
