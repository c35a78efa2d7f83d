// One turn of the agent, from the user's message to the model's final answer: stream a step,
// run the tools it asks for, feed their results back, until the model answers without tools,
// the step limit is reached, the user stops, or an error ends it. Failures are recorded on
// the last answer, never thrown; every change is reported as a fresh copy of the list.
import type { ProviderConfig } from "../storage/config";
import { newId } from "../storage/dataJson";
import type {
  AssistantMessage,
  ChatMessage,
  ImageRef,
  KnowledgeSource,
  TokenUsageRecord,
  ToolMessage,
  UserMessage,
} from "../storage/records";
import { estimateTokens, overflowBudget, requestBudget, definitionTokens, textTokens, trimRequest } from "./contextBudget";
import { knowledgeSection } from "./knowledgeSection";
import { streamChat, type HttpClient } from "./providerClient";
import { detectContextOverflow, isRetryable, ProviderError } from "./providerErrors";
import type { JsonSchemaFormat, ProviderContentPart, ProviderMessage, StreamPiece } from "./providerTypes";
import { RepetitionGuard } from "./repetitionGuard";
import { errorMessage, type RunContext, type ToolResult, type ToolDefinition } from "./tool";

export const STEP_LIMIT_TEXT = "Raggiunto il numero massimo di passaggi con strumenti per un singolo messaggio.";
export const STOPPED_TEXT = "Generazione interrotta.";
const INTERRUPTED_CALL = "Operazione interrotta.";
const MAX_TOOL_IMAGES = 4;

/** The part of a ToolBox the loop uses. */
export interface TurnToolbox {
  definitions(): ToolDefinition[];
  run(name: string, argsText: string, context?: RunContext): Promise<ToolResult>;
  forget(path: string): void;
}

export interface ChatSummaryRef {
  text: string;
  upToId: string;
  at: number;
}

export interface TurnOptions {
  /** The facade's fetch, through which the provider is reached. */
  http: HttpClient;
  provider: Pick<ProviderConfig, "baseUrl" | "apiKey">;
  model: string;
  system: string;
  history: ChatMessage[];
  toolbox: TurnToolbox;
  verify?: () => Promise<string | undefined | null>;
  sources?: KnowledgeSource[];
  signal: AbortSignal;
  maxSteps?: number;
  contextWindow?: number;
  params?: Record<string, number>;
  responseFormat?: JsonSchemaFormat;
  summary?: ChatSummaryRef;
  onUpdate: (messages: ChatMessage[]) => void;
  onError?: (error: unknown) => void;
  /** Data URLs of stored images by file (the image store provides it); none are sent without it. */
  loadImages?: (refs: ImageRef[]) => Promise<Map<string, string>>;
}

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

/** The copy handed to the caller: every message copied one level deep. */
function snapshot(messages: readonly ChatMessage[]): ChatMessage[] {
  return messages.map((m) => {
    const copy = { ...m } as ChatMessage;
    if (copy.role === "assistant" && copy.toolCalls) copy.toolCalls = copy.toolCalls.map((c) => ({ ...c }));
    return copy;
  });
}

function abortError(): Error {
  const err = new Error("Interrotto");
  err.name = "AbortError";
  return err;
}

function isAbort(err: unknown): boolean {
  return err instanceof Error && err.name === "AbortError";
}

interface BuiltRequest {
  messages: ProviderMessage[];
  hadToolImages: boolean;
}

export async function runTurn(options: TurnOptions): Promise<ChatMessage[]> {
  const { signal, toolbox } = options;
  const messages: ChatMessage[] = [...options.history];
  const limit = options.maxSteps ?? 100;
  const guard = new RepetitionGuard();
  const totals = { input: 0, output: 0, context: undefined as number | undefined, cached: undefined as number | undefined };
  let estimated = false;
  let reduced = Infinity;
  let imagesDropped = false;
  const handledReads = new Set<string>();
  let lastUser = -1;
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i].role === "user") {
      lastUser = i;
      break;
    }
  }
  let definitions: ToolDefinition[] = [];
  let current: AssistantMessage | undefined;
  let failure: unknown;
  let failed = false;

  const report = () => {
    try {
      options.onUpdate(snapshot(messages));
    } catch {
      // A caller's redraw failing must not end the turn.
    }
  };

  const nudgedSinceUser = () =>
    messages.slice(lastUser + 1).filter((m): m is AssistantMessage => m.role === "assistant" && !!m.nudge);

  /** Tool images beyond the last four (or all, once dropped) are left out of the request. */
  function withToolImageLimit(list: ChatMessage[]): ChatMessage[] {
    let room = imagesDropped ? 0 : MAX_TOOL_IMAGES;
    const out = [...list];
    for (let i = out.length - 1; i >= 0; i--) {
      const m = out[i];
      if (m.role !== "tool" || !m.images?.length) continue;
      const keep = m.images.slice(Math.max(0, m.images.length - room));
      room -= keep.length;
      out[i] = keep.length > 0 ? { ...m, images: keep } : { ...m, images: undefined };
    }
    return out;
  }

  function applyMaskedReads(masked: Set<string>, context: readonly ChatMessage[]): void {
    const reads = context.flatMap((m) =>
      m.role === "assistant" ? (m.toolCalls ?? []).filter((c) => c.name === "read_file") : [],
    );
    for (const call of reads) {
      if (!masked.has(call.id) || handledReads.has(call.id)) continue;
      handledReads.add(call.id);
      let args: unknown;
      try {
        args = JSON.parse(call.arguments);
      } catch {
        continue;
      }
      const path = args !== null && typeof args === "object" ? (args as { path?: unknown }).path : undefined;
      if (typeof path !== "string") continue;
      const keptElsewhere = reads.some((c) => c.arguments === call.arguments && !masked.has(c.id));
      if (!keptElsewhere) toolbox.forget(path);
    }
  }

  async function buildRequest(message: AssistantMessage): Promise<BuiltRequest> {
    let context = messages.slice(0, messages.indexOf(message));
    const sources = options.sources ?? [];
    if (sources.length > 0 && lastUser >= 0 && lastUser < context.length) {
      const user = context[lastUser] as UserMessage;
      context = [...context];
      context[lastUser] = { ...user, content: `${user.content}\n\n${knowledgeSection(sources)}` };
    }
    context = withToolImageLimit(context);
    const refs = context.flatMap((m) => (m.role === "assistant" ? [] : (m.images ?? [])));
    const urls = options.loadImages && refs.length > 0 ? await options.loadImages(refs) : new Map<string, string>();
    let request = toRequestMessages(options.system, context, options.summary, urls);
    const hadToolImages = context.some(
      (m) => m.role === "tool" && (m.images ?? []).some((image) => urls.has(image.file)),
    );
    const budget = requestBudget(options.contextWindow, reduced, definitions);
    if (budget !== Infinity) {
      const fitted = trimRequest(request, budget, reduced === Infinity ? 6 : 2);
      request = fitted.request;
      if (fitted.trimmed > 0) message.trimmed = fitted.trimmed;
      else delete message.trimmed;
      applyMaskedReads(fitted.masked, context);
    }
    return { messages: request, hadToolImages };
  }

  /** Streams one step into the message, with the retries a rejected request allows. */
  async function streamStep(message: AssistantMessage): Promise<{ id: string; name: string; arguments: string }[]> {
    const calls = new Map<number, { id: string; name: string; arguments: string }>();
    let usage: StreamPiece | undefined;
    let request: BuiltRequest | undefined;
    try {
      if (signal.aborted) throw abortError();
      request = await buildRequest(message);
      for (let attempt = 0; ; attempt++) {
        let received = false;
        try {
          const stream = streamChat(
            options.http,
            options.provider,
            {
              model: options.model,
              messages: request.messages,
              tools: definitions,
              params: options.params,
              responseFormat: options.responseFormat,
            },
            signal,
          );
          for await (const piece of stream) {
            received = true;
            if (piece.type === "usage") usage = piece;
            else if (piece.type === "routed") message.routedVia = piece.routedVia;
            else {
              if (piece.content) message.content += piece.content;
              if (piece.reasoning) message.reasoning = (message.reasoning ?? "") + piece.reasoning;
              for (const delta of piece.toolCalls ?? []) {
                let call = calls.get(delta.index);
                if (!call) {
                  call = { id: "", name: "", arguments: "" };
                  calls.set(delta.index, call);
                }
                if (delta.id) call.id = delta.id;
                if (delta.name) call.name += delta.name;
                if (delta.arguments) call.arguments += delta.arguments;
              }
              if (calls.size > 0) message.toolCalls = [...calls.values()].map((c) => ({ ...c }));
            }
            report();
          }
          break;
        } catch (err) {
          if (received || attempt >= 3 || !(err instanceof ProviderError) || ![400, 413, 422].includes(err.status)) {
            throw err;
          }
          const overflow = detectContextOverflow(err.raw) ?? detectContextOverflow(err.message);
          if (overflow) {
            const size = estimateTokens(request.messages);
            const budget = overflowBudget(size + definitionTokens(definitions), overflow.ratio);
            if (budget >= reduced) throw err;
            reduced = budget;
            request = await buildRequest(message);
            if (estimateTokens(request.messages) >= size) throw err;
          } else if (request.hadToolImages && !imagesDropped) {
            imagesDropped = true;
            request = await buildRequest(message);
          } else {
            throw err;
          }
        }
      }
    } finally {
      if (usage?.type === "usage") {
        totals.input += usage.usage.input;
        totals.output += usage.usage.output;
        totals.context = usage.usage.input;
        if (usage.usage.cached !== undefined) totals.cached = (totals.cached ?? 0) + usage.usage.cached;
      } else if (request) {
        const input = estimateTokens(request.messages) + definitionTokens(definitions);
        totals.input += input;
        totals.context = input;
        const written =
          message.content +
          (message.reasoning ?? "") +
          [...calls.values()].map((c) => c.name + c.arguments).join("");
        totals.output += textTokens(written);
        estimated = true;
      }
    }
    return [...calls.values()]
      .filter((call) => call.name !== "")
      .map((call) => ({ ...call, id: call.id || `call_${newId()}` }));
  }

  async function runTool(call: { id: string; name: string; arguments: string }): Promise<void> {
    const tool: ToolMessage = {
      id: newId(),
      role: "tool",
      toolCallId: call.id,
      toolName: call.name,
      content: "",
      running: true,
      createdAt: Date.now(),
    };
    messages.push(tool);
    report();
    let result: ToolResult;
    try {
      result = await toolbox.run(call.name, call.arguments, {
        signal,
        onProgress: (text) => {
          if (!tool.running) return;
          tool.content = text;
          report();
        },
      });
    } catch (err) {
      result = { output: `Errore: ${errorMessage(err)}`, error: true };
    }
    const note = guard.check(call.name, call.arguments, result.output, result.error);
    tool.content = note ? `${result.output}\n\n[Nota di Pelmora: ${note}]` : result.output;
    if (result.error) tool.error = result.output;
    if (result.images && result.images.length > 0) tool.images = result.images;
    delete tool.running;
    report();
  }

  try {
    definitions = toolbox.definitions();
    for (let step = 0; step < limit; step++) {
      const message: AssistantMessage = {
        id: newId(),
        role: "assistant",
        content: "",
        model: options.model,
        createdAt: Date.now(),
      };
      messages.push(message);
      current = message;
      report();

      const calls = await streamStep(message);
      if (calls.length === 0) {
        delete message.toolCalls;
        report();
        if (
          options.verify &&
          nudgedSinceUser().length === 0 &&
          message.content.trim() !== "" &&
          !options.responseFormat &&
          step < limit - 1
        ) {
          let nudge: string | undefined | null;
          try {
            nudge = await options.verify();
          } catch {
            nudge = undefined;
          }
          if (nudge) {
            if (signal.aborted) throw abortError();
            message.nudge = nudge;
            report();
            continue;
          }
        }
        if (options.responseFormat && message.content !== "") message.structured = true;
        break;
      }

      message.toolCalls = calls;
      report();
      for (const call of calls) {
        if (signal.aborted) throw abortError();
        await runTool(call);
      }
      if (step === limit - 1) {
        if (signal.aborted) throw abortError();
        message.error = STEP_LIMIT_TEXT;
        message.errorKind = "limit";
      }
    }
  } catch (err) {
    failure = err;
    failed = true;
  }

  if (!current) {
    // The turn failed before its first answer existed: record the failure on an empty one.
    current = { id: newId(), role: "assistant", content: "", model: options.model, createdAt: Date.now() };
    messages.push(current);
  }
  const last = current;
  if (failed) {
    try {
      options.onError?.(failure);
    } catch {
      // The caller's handler cannot change how the turn ends.
    }
    const cancelled = signal.aborted || isAbort(failure);
    last.error = cancelled ? STOPPED_TEXT : errorMessage(failure);
    if (!cancelled && isRetryable(failure)) last.errorKind = "retry";
    else delete last.errorKind;
  }
  if (!last.error && last.content.trim() === "" && !last.toolCalls?.length) {
    const nudged = nudgedSinceUser();
    if (nudged.length > 0) last.content = nudged[nudged.length - 1].content;
  }
  const sources = options.sources ?? [];
  if (sources.length > 0 && last.content !== "") {
    const cited = sources.filter((s) => last.content.includes(`[${s.n}]`));
    last.sources = cited.length > 0 ? cited : [...sources];
  }
  if (totals.input + totals.output > 0) {
    const usage: TokenUsageRecord = { input: totals.input, output: totals.output };
    if (totals.context !== undefined) usage.context = totals.context;
    if (totals.cached !== undefined) usage.cached = totals.cached;
    if (estimated) usage.estimated = true;
    last.usage = usage;
  }
  last.endedAt = Date.now();
  report();
  return messages;
}
