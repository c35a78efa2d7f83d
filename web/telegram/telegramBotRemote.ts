// A turn started from Telegram, sent through the one send path (refused while the chat is
// busy): the bot supplies how to ask (the relays that carry the turn's approvals, questions
// and multi-agent proposals to the phone), how to show (typing) and how to settle (the answer
// and the memory changes sent back).
import { chatSetup } from "../chat/chatSetup";
import { sendChat } from "../chat/sendChat";
import { loadChat, saveChat } from "../storage/chats";

import { abortError, errorMessage } from "../backend/errors";
import { messages } from "../texts/index";
import type { ChatRecord } from "../storage/records";
import type { ApprovalRequest } from "../tools/approvals";
import { memoryChangesOfTurn, memoryResultText, undoMemoryChanges } from "../tools/memory";
import { modelLabel } from "../provider/providerModels";
import type { UserQuestion } from "../tools/toolbox";
import type { TelegramApi } from "./telegramApi";
import { cutLabel } from "./telegramBotParse";
import type { BotClock, BotDeps, BotSnapshot, ProposedPlan, TelegramBotOptions } from "./telegramBotTypes";
import { approvalMessage, escapeTelegramHtml, toTelegramHtml } from "./telegramFormat";
import type { TelegramKeyboard, TelegramMessage } from "./telegramTypes";

export const TYPING_INTERVAL_MS = 4_500;

/** The model's question when the bot or the remote work stops before an answer came. */
export const QUESTION_CANCELLED = "Domanda annullata: Telegram non può più rispondere.";

/** A request waiting for a button: `answer` takes the value of the press, `cancel` settles it unanswered. */
export interface PendingEntry {
  answer(value: string): void | Promise<void>;
  cancel(): void;
}

/** The parts of the bot the remote run uses. */
export interface BotCore {
  /** False once the bot stopped: no press or typed text reaches it any more. */
  readonly running: boolean;
  readonly api: TelegramApi;
  readonly deps: BotDeps;
  readonly options: TelegramBotOptions;
  readonly clock: BotClock;
  readonly pending: Map<string, PendingEntry>;
  /** The question that takes the next typed text as its answer. */
  pendingText: { id: string; answer(text: string): void } | undefined;
  /** The chat of the remote run in progress. */
  remoteChat: string | undefined;
  nextId(): string;
  reply(chatId: number, text: string): Promise<void>;
  /** Sends HTML (plain when Telegram refuses it); the sent message, or undefined. */
  sendHtml(chatId: number, html: string, buttons?: TelegramKeyboard): Promise<TelegramMessage | undefined>;
  /** Replaces a message's text and removes its buttons; failures ignored. */
  edit(chatId: number, messageId: number, text: string, html?: boolean): Promise<void>;
  activeChat(): Promise<ChatRecord>;
  setActiveChat(chatId: string): void;
  saveState(): Promise<void>;
}

/** The label of the model the next turn of the chat would use, or the no-model text. */
export function nextModelText(chat: ChatRecord, app: BotSnapshot): string {
  const { ref } = chatSetup(chat, app);
  return ref === "" ? messages.chat.noModelSelected : modelLabel(ref, app.config);
}

export async function runRemote(bot: BotCore, tgChat: number, text: string): Promise<void> {
  const { deps, options } = bot;
  const chat = await bot.activeChat();
  let signal: AbortSignal | undefined;
  let stopTyping = () => undefined as void;
  try {
    const result = await sendChat(
      {
        runs: deps.runs,
        busy: "refuse",
        services: options.services,
        data: () => deps.get(),
        confirm: (run, latest) => (request) =>
          relayApproval(bot, tgChat, latest().id, latest().title || messages.chat.untitled, request, run.signal),
        askUser: (question, questionSignal) => relayQuestion(bot, tgChat, question, questionSignal),
        propose: (plan, runSignal) => relayProposal(bot, tgChat, plan, runSignal),
        started: async (current, run) => {
          signal = run.signal;
          bot.setActiveChat(current.id);
          bot.remoteChat = current.id;
          await bot.saveState();
          void bot.api.typing(tgChat).catch(() => undefined);
          stopTyping = bot.clock.every(TYPING_INTERVAL_MS, () => void bot.api.typing(tgChat).catch(() => undefined));
        },
        publish: (next) => deps.updateChat(next),
        stored: () => void Promise.resolve(deps.reloadChats()).catch(() => undefined),
        settled: async ({ chat: final, aborted }) => {
          if (aborted) return;
          await sendAnswer(bot, tgChat, final);
          await sendMemoryReport(bot, tgChat, final);
        },
        turns: { chat: options.runTurn, multiAgent: options.runMultiAgentTurn },
      },
      { chat, text },
    );
    if (result.kind === "busy") await bot.reply(tgChat, messages.telegram.busy);
    else if (result.kind === "blocked") await bot.reply(tgChat, result.reason);
  } catch (err) {
    if (!signal?.aborted) await bot.reply(tgChat, messages.telegram.error(errorMessage(err)));
  } finally {
    stopTyping();
    if (bot.remoteChat === chat.id) bot.remoteChat = undefined;
    await Promise.resolve(deps.reloadChats()).catch(() => undefined);
  }
}

function lastUserId(chat: ChatRecord): string | undefined {
  for (let i = chat.messages.length - 1; i >= 0; i--) if (chat.messages[i].role === "user") return chat.messages[i].id;
  return undefined;
}

async function sendAnswer(bot: BotCore, tgChat: number, chat: ChatRecord): Promise<void> {
  const last = [...chat.messages].reverse().find((m) => m.role === "assistant");
  if (!last || last.role !== "assistant") return;
  if (last.error) {
    await bot.reply(tgChat, messages.telegram.error(last.error));
    return;
  }
  if (last.structured) {
    await bot.sendHtml(tgChat, `<pre>${escapeTelegramHtml(last.content)}</pre>`);
    return;
  }
  const content = last.content.trim() === "" ? messages.notify.noText : last.content;
  for (const piece of toTelegramHtml(content)) await bot.sendHtml(tgChat, piece);
}

/** The approval of one step of a remote turn, answered in the program's dialog or on the phone. */
export async function relayApproval(
  bot: BotCore,
  tgChat: number,
  chatId: string,
  chatTitle: string,
  request: ApprovalRequest,
  signal: AbortSignal,
): Promise<boolean> {
  const approvals = bot.deps.runs.approvals;
  if (await approvals.autoApproves(chatId, request)) return true;
  // The resolver comes when the request starts waiting in the dialog; an answer known at once
  // (allow list, cancelled run) settles without it.
  let answer!: Promise<boolean>;
  const resolve = await new Promise<((answer: boolean) => void) | undefined>((queued) => {
    answer = bot.deps.confirm(request, { signal, handle: queued });
    void answer.then(() => queued(undefined));
  });
  if (!resolve) return answer;

  const id = bot.nextId();
  const verdict = request.kind === "command" ? await approvals.verdict(request.command) : undefined;
  const html = approvalMessage(request, chatTitle, verdict);
  const texts = messages.telegram;
  const sent = await bot.sendHtml(tgChat, html, [
    [
      { text: texts.approve, callback_data: `p:${id}:y` },
      { text: texts.reject, callback_data: `p:${id}:n` },
    ],
  ]);
  let fromPhone = false;
  let cancelled = false;
  bot.pending.set(id, {
    answer(value) {
      fromPhone = true;
      resolve(value === "y");
    },
    cancel() {
      cancelled = true;
      resolve(false);
    },
  });
  try {
    const approved = await answer;
    if (sent) {
      const outcome =
        signal.aborted || cancelled
          ? texts.cancelled
          : fromPhone
            ? approved
              ? texts.approved
              : texts.rejected
            : approved
              ? texts.approvedInApp
              : texts.rejectedInApp;
      await bot.edit(tgChat, sent.message_id, `${html}\n\n<b>${outcome}</b>`, true);
    }
    return approved;
  } finally {
    bot.pending.delete(id);
  }
}

/**
 * A question of the model, answered by a button or by the next typed text. When the bot or
 * the remote work stops first, the question ends as cancelled: the model is told so instead
 * of receiving an answer nobody gave.
 */
export function relayQuestion(
  bot: BotCore,
  tgChat: number,
  question: UserQuestion,
  signal: AbortSignal,
): Promise<string> {
  return new Promise((resolve, reject) => {
    const id = bot.nextId();
    const head = `<b>${escapeTelegramHtml(question.question)}</b>`;
    let messageId: number | undefined;
    let done = false;
    const finish = (shown: string) => {
      done = true;
      bot.pending.delete(id);
      if (bot.pendingText?.id === id) bot.pendingText = undefined;
      signal.removeEventListener("abort", onAbort);
      if (messageId !== undefined) void bot.edit(tgChat, messageId, `${head}\n\n→ ${escapeTelegramHtml(shown)}`, true);
    };
    const answer = (text: string) => {
      if (done) return;
      finish(text);
      resolve(text);
    };
    const cancel = (error: Error) => {
      if (done) return;
      finish(messages.telegram.cancelled);
      reject(error);
    };
    const onAbort = () => cancel(abortError());
    if (signal.aborted) return onAbort();
    // A run that outlives its bot would wait for an answer nobody can give.
    if (!bot.running) return cancel(new Error(QUESTION_CANCELLED));
    signal.addEventListener("abort", onAbort);

    bot.pending.set(id, {
      answer(value) {
        const index = /^\d+$/.test(value) ? Number(value) : NaN;
        answer(question.options[index] ?? value);
      },
      cancel: () => cancel(new Error(QUESTION_CANCELLED)),
    });
    bot.pendingText = { id, answer };
    const buttons = question.options.map((option, index) => [
      { text: cutLabel(option), callback_data: `p:${id}:${index}` },
    ]);
    void bot.sendHtml(tgChat, `${head}\n\n${messages.telegram.askHint}`, buttons).then((sent) => {
      if (!sent) return;
      if (done)
        void bot.edit(tgChat, sent.message_id, `${head}\n\n→ ${escapeTelegramHtml(messages.telegram.cancelled)}`, true);
      else messageId = sent.message_id;
    });
  });
}

/** The multi-agent proposal: true runs the plan, false one agent (also when it cannot be sent or the bot stopped). */
export async function relayProposal(
  bot: BotCore,
  tgChat: number,
  plan: ProposedPlan,
  signal: AbortSignal,
): Promise<boolean> {
  if (!bot.running) return false;
  const id = bot.nextId();
  const list = plan.tasks.map((task, i) => `${i + 1}. ${escapeTelegramHtml(task.title)}`).join("\n");
  const html = `<b>${escapeTelegramHtml(messages.multi.proposalTitle)}</b>\n\n${list}`;
  const texts = messages.telegram;
  const sent = await bot.sendHtml(tgChat, html, [
    [
      { text: texts.accept, callback_data: `p:${id}:y` },
      { text: texts.single, callback_data: `p:${id}:n` },
    ],
  ]);
  if (!sent) return false;
  return new Promise((resolve, reject) => {
    const onAbort = () => {
      bot.pending.delete(id);
      reject(abortError());
    };
    if (signal.aborted) return onAbort();
    signal.addEventListener("abort", onAbort, { once: true });
    const settle = (accepted: boolean) => {
      bot.pending.delete(id);
      signal.removeEventListener("abort", onAbort);
      const outcome = accepted ? texts.accepted : texts.singleChosen;
      void bot.edit(tgChat, sent.message_id, `${html}\n\n<b>${outcome}</b>`, true);
      resolve(accepted);
    };
    bot.pending.set(id, { answer: (value) => settle(value === "y"), cancel: () => settle(false) });
  });
}

async function sendMemoryReport(bot: BotCore, tgChat: number, chat: ChatRecord): Promise<void> {
  const turnId = lastUserId(chat);
  const changes = turnId ? memoryChangesOfTurn(chat, turnId) : [];
  if (!turnId || changes.length === 0) return;
  const html = `<b>${messages.memory.boxTitle}</b>\n${changes.map((c) => escapeTelegramHtml(memoryResultText(c))).join("\n")}`;
  const id = bot.nextId();
  const sent = await bot.sendHtml(tgChat, html, [[{ text: messages.telegram.undoMemory, callback_data: `p:${id}:u` }]]);
  if (!sent) return;
  const backend = bot.options.services.backend;
  bot.pending.set(id, {
    async answer(value) {
      bot.pending.delete(id);
      if (value !== "u") return;
      let undone = false;
      const current = await loadChat(backend, chat.id).catch(() => null);
      if (current) {
        // A memory file changed since the turn is left alone: the conflict question answers no.
        const result = await undoMemoryChanges(backend, current, turnId, () => false).catch(() => null);
        if (result) {
          await saveChat(backend, result);
          bot.deps.updateChat(bot.deps.runs.approvals.apply(result));
          undone = memoryChangesOfTurn(result, turnId).every((change) => change.undone);
        }
      }
      const outcome = undone ? `${messages.memory.undoneTitle}.` : messages.telegram.undoMemoryFailed;
      await bot.edit(tgChat, sent.message_id, `${html}\n\n<b>${outcome}</b>`, true);
    },
    cancel: () => bot.pending.delete(id),
  });
}
