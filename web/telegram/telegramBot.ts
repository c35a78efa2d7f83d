// The Telegram bot: long-polls the Bot API with the user's token, pairs one private chat
// with a one-time code, and lets only that chat drive the assistant: its messages run turns
// in the active chat, its commands and buttons steer the bot. It also answers the buttons of
// a console telegram job through the relay files. The host (the application state) hands it
// its functions; the bot has no screen.
import type { AppConfig, TelegramConfig } from "../storage/config";
import { loadChat, saveChat } from "../storage/chats";
import { newId } from "../storage/dataJson";
import { errorMessage } from "../backend/errors";
import { messages } from "../texts/index";
import type { ChatRecord, TelegramState } from "../storage/records";
import { loadTelegramState, saveTelegramState } from "../storage/telegramState";
import { newChatDefaults, featureFlags } from "../storage/config";
import { modelLabel } from "../provider/providerModels";
import {
  cliOutcome,
  parseCliCallback,
  readCliApproval,
  writeCliAnswer,
  writeHeartbeat,
  HEARTBEAT_INTERVAL_MS,
} from "../outbox";
import { maskToken, retryDelayMs, TelegramApi, TelegramError } from "./telegramApi";
import {
  cutLabel,
  newInstanceTag,
  newPairingCode,
  pairingLink,
  parseBotCommand,
  requestIdsOf,
  splitData,
  type BotCommand,
} from "./telegramBotParse";
import { nextModelText, runRemote, type BotCore, type PendingEntry } from "./telegramBotRemote";
import { systemClock, type BotClock, type BotDeps, type BotStatus, type TelegramBotOptions } from "./telegramBotTypes";
import { htmlToPlain } from "./telegramFormat";
import type { TelegramCallbackQuery, TelegramKeyboard, TelegramMessage, TelegramUpdate } from "./telegramTypes";

export * from "./telegramBotTypes";
export { newPairingCode, parseBotCommand } from "./telegramBotParse";

export const CODE_LIFETIME_MS = 600_000;
export const CODE_RENEWAL_MS = 600_500;
export const POLL_TIMEOUT_S = 50;
export const BACKOFF_FIRST_MS = 2_000;
export const BACKOFF_LAST_MS = 60_000;
export const RECENT_CHATS = 8;
export const MODEL_CHOICES = 30;
/** Tries of one send while Telegram asks to slow down (429), each after the pause it names. */
export const SEND_ATTEMPTS = 5;
/** The longest pause honoured before one more try of a send. */
export const LONGEST_SEND_PAUSE_MS = 600_000;
/** How long the message of a request that is no longer waiting is remembered. */
const BUTTON_MEMORY_MS = 60_000;
/** Updates waiting to be handled; a flood beyond it is dropped (and logged). */
export const MAX_WAITING_UPDATES = 200;
/** Refusals to other chats waiting to be sent; more are not sent. */
export const MAX_REFUSALS_WAITING = 8;

const COMMAND_ORDER = ["new", "chat", "stop", "status", "model", "plan", "build", "unpair", "help"] as const;

function withoutPairing(config: AppConfig): AppConfig {
  if (!config.telegram) return config;
  const { chatId: _chat, user: _user, ...rest } = config.telegram;
  return { ...config, telegram: rest };
}

export class TelegramBot implements BotCore {
  readonly deps: BotDeps;
  readonly api: TelegramApi;
  readonly options: TelegramBotOptions;
  readonly clock: BotClock;
  readonly pending = new Map<string, PendingEntry>();
  pendingText: BotCore["pendingText"];
  remoteChat: string | undefined;

  readonly #token: string;
  readonly #abort = new AbortController();
  #started = false;
  #botName = "";
  #code = "";
  #codeExpires = 0;
  #cancelCodeTimer: (() => void) | undefined;
  #cancelBeat: (() => void) | undefined;
  #state: TelegramState = {};
  #modelChoices: string[] = [];
  #status: BotStatus = { state: "off" };
  #draft: ChatRecord | undefined;
  readonly #runs = new Set<Promise<void>>();
  /** Updates are handled one after another here, while polling goes on. */
  #queue: Promise<void> = Promise.resolve();
  #waiting = 0;
  #refusals = 0;
  #refusing: Promise<void> = Promise.resolve();
  /** Pauses that Telegram asked for before sending to the paired chat again; /stop cuts them short. */
  #pauses = new AbortController();
  #seq = 0;
  // Request ids of this instance start with it, so a button of an earlier bot never matches.
  readonly #tag = newInstanceTag();
  /** Request id → the message carrying its buttons, and when that was sent. */
  readonly #buttonsOf = new Map<string, { message: number; at: number }>();
  /** The last model list sent: its buttons index `#modelChoices`. */
  #modelListMessage: number | undefined;

  constructor(token: string, deps: BotDeps, options: TelegramBotOptions) {
    this.#token = token;
    this.deps = deps;
    this.options = options;
    this.clock = options.clock ?? systemClock;
    this.api = new TelegramApi(token, options.transport);
  }

  get running(): boolean {
    return !this.#abort.signal.aborted;
  }

  get current(): BotStatus {
    return this.#status;
  }

  /** Remote runs still going (at most one). */
  get remoteRuns(): ReadonlySet<Promise<void>> {
    return this.#runs;
  }

  #publish(status: BotStatus): void {
    this.#status = status;
    this.deps.onStatus(status);
  }

  #log(text: string): void {
    const line = `Telegram: ${maskToken(text, this.#token)}`;
    if (this.options.log) this.options.log(line);
    else console.error(line);
  }

  get #store() {
    return this.options.services.backend;
  }

  #telegram(): TelegramConfig | undefined {
    return this.deps.get().config.telegram;
  }

  nextId(): string {
    return `${this.#tag}${(++this.#seq).toString(36)}`;
  }

  // -------------------------------------------------------------------------------------
  // Polling

  async start(): Promise<void> {
    if (this.#started || !this.running) return;
    this.#started = true;
    const signal = this.#abort.signal;
    this.#publish({ state: "starting" });
    this.#state = await loadTelegramState(this.#store);
    // A bot stopped while its state loaded is not alive: no heartbeat may say it is.
    if (!this.running) return;
    let beating: Promise<void> = Promise.resolve();
    const beat = () => {
      beating = writeHeartbeat(this.#store, this.clock.now()).catch(() => undefined);
    };
    beat();
    this.#cancelBeat = this.clock.every(HEARTBEAT_INTERVAL_MS, beat);

    let backoff = BACKOFF_FIRST_MS;
    while (this.running) {
      try {
        if (this.#botName === "") {
          const me = await this.api.call<{ username?: string; first_name?: string }>("getMe", {}, signal);
          this.#botName = me.username || me.first_name || "";
          await this.api
            .setCommands(
              COMMAND_ORDER.map((command) => ({ command, description: messages.telegram.commands[command] })),
            )
            .catch(() => undefined);
          this.sync();
        }
        const updates = await this.api.getUpdates(this.#state.offset, POLL_TIMEOUT_S, signal);
        backoff = BACKOFF_FIRST_MS;
        // A good poll after a failure: the status says again what the bot is.
        if (this.#status.state === "error") this.sync();
        for (const update of updates) {
          this.#state.offset = update.update_id + 1;
          this.#enqueue(update);
        }
        if (updates.length > 0) await this.saveState();
      } catch (err) {
        if (!this.running) break;
        this.#publish({ state: "error", message: maskToken(errorMessage(err), this.#token) });
        if (err instanceof TelegramError && (err.code === 401 || err.code === 404)) break;
        // Telegram's own pause, when it asked for one, outlasts a shorter back-off.
        await this.clock.sleep(Math.max(backoff, retryDelayMs(err) ?? 0), signal);
        backoff = Math.min(backoff * 2, BACKOFF_LAST_MS);
      }
    }
    this.#cancelBeat?.();
    this.#cancelBeat = undefined;
    // The loop ends once its last heartbeat is written: nothing of the bot writes after it.
    await beating;
  }

  /**
   * Hands an update to the queue of handling, so polling never waits behind a reply (a pause
   * Telegram asked for, a slow send). A /stop of the paired chat cuts its pauses short first.
   */
  #enqueue(update: TelegramUpdate): void {
    if (this.#waiting >= MAX_WAITING_UPDATES) {
      this.#log(`aggiornamento ${update.update_id} ignorato: troppi in attesa`);
      return;
    }
    if (this.#isPairedStop(update)) {
      this.#pauses.abort();
      this.#pauses = new AbortController();
    }
    this.#waiting++;
    this.#queue = this.#queue.then(async () => {
      try {
        await this.#handle(update);
      } catch (err) {
        this.#log(errorMessage(err));
      } finally {
        this.#waiting--;
      }
    });
  }

  #isPairedStop(update: TelegramUpdate): boolean {
    const message = update.message;
    if (!message || typeof message.text !== "string") return false;
    return message.chat.id === this.#telegram()?.chatId && parseBotCommand(message.text)?.name === "stop";
  }

  /** Ends polling and settles every open request unanswered; remote runs go on. */
  stop(): void {
    this.#abort.abort();
    this.#cancelBeat?.();
    this.#cancelBeat = undefined;
    this.#cancelCodeTimer?.();
    this.#cancelCodeTimer = undefined;
    this.#settlePending();
    this.#publish({ state: "off" });
  }

  saveState(): Promise<void> {
    return saveTelegramState(this.#store, { ...this.#state }).catch((err: unknown) => this.#log(errorMessage(err)));
  }

  #settlePending(): void {
    const entries = [...this.pending.values()];
    this.pending.clear();
    this.pendingText = undefined;
    for (const entry of entries) entry.cancel();
  }

  // -------------------------------------------------------------------------------------
  // Pairing

  sync(): void {
    if (!this.running || this.#botName === "") return;
    const telegram = this.#telegram();
    if (telegram?.chatId !== undefined) {
      this.#cancelCodeTimer?.();
      this.#cancelCodeTimer = undefined;
      this.#code = "";
      this.#publish({ state: "paired", bot: this.#botName, user: telegram.user || String(telegram.chatId) });
    } else if (this.#code === "" || this.clock.now() >= this.#codeExpires) {
      this.newCode();
    } else {
      this.#publishPairing();
    }
  }

  newCode(): void {
    if (!this.running || this.#botName === "") return;
    this.#code = newPairingCode();
    this.#codeExpires = this.clock.now() + CODE_LIFETIME_MS;
    this.#cancelCodeTimer?.();
    this.#cancelCodeTimer = this.clock.after(CODE_RENEWAL_MS, () => this.sync());
    this.#publishPairing();
  }

  #publishPairing(): void {
    this.#publish({
      state: "pairing",
      bot: this.#botName,
      code: this.#code,
      link: pairingLink(this.#botName, this.#code),
      expiresAt: this.#codeExpires,
    });
  }

  async #onStart(message: TelegramMessage, code: string): Promise<void> {
    const chatId = message.chat.id;
    const paired = this.#telegram()?.chatId;
    const texts = messages.telegram;
    if (paired === chatId) return this.reply(chatId, texts.help);
    if (paired !== undefined) return this.#refuse(chatId, texts.notAuthorized);
    if (
      code === "" ||
      this.#code === "" ||
      code.toUpperCase() !== this.#code ||
      this.clock.now() >= this.#codeExpires
    ) {
      return this.#refuse(chatId, texts.badCode);
    }
    this.#code = "";
    this.#cancelCodeTimer?.();
    this.#cancelCodeTimer = undefined;
    const config = this.deps.get().config;
    const from = message.from;
    const user = from?.username ? `@${from.username}` : from?.first_name || String(chatId);
    const telegram: TelegramConfig = { ...(config.telegram ?? { token: this.#token }), chatId, user };
    await this.deps.saveConfig({ ...config, telegram });
    this.sync();
    await this.reply(chatId, `${texts.paired}\n\n${texts.help}`);
  }

  /** Unpairs from the program: the phone is told, the pairing removed, a new code made. */
  async unpair(): Promise<void> {
    const chatId = this.#telegram()?.chatId;
    if (chatId === undefined) return;
    this.#stopRemote();
    await this.api.sendMessage(chatId, messages.telegram.unpairedFromApp).catch(() => undefined);
    await this.deps.saveConfig(withoutPairing(this.deps.get().config));
    this.sync();
  }

  /** The chat a stop from the phone ends: the remote run's, even when /new or /chat moved on since. */
  #stoppable(): string | undefined {
    const active = this.remoteChat ?? this.#state.activeChat;
    return active && this.deps.get().running.has(active) ? active : undefined;
  }

  #stopRemote(): void {
    const active = this.#stoppable();
    if (active) this.deps.stop(active);
    this.#settlePending();
  }

  // -------------------------------------------------------------------------------------
  // Sending

  /**
   * Runs a call again while Telegram asks to slow down (429), after the pause it asks for. Only
   * the paired chat is sent to this way; its /stop gives up the pauses. The bot's own stop does
   * not: the answer of a remote run still reaches the phone.
   */
  async #patiently<T>(call: () => Promise<T>): Promise<T> {
    const pauses = this.#pauses.signal;
    for (let attempt = 1; ; attempt++) {
      try {
        return await call();
      } catch (err) {
        const pause = retryDelayMs(err);
        if (pause === undefined || attempt >= SEND_ATTEMPTS || pauses.aborted) throw err;
        await this.clock.sleep(Math.min(pause, LONGEST_SEND_PAUSE_MS), pauses);
        if (pauses.aborted) throw err;
      }
    }
  }

  /**
   * A refusal to a chat that is not the paired one: one try, not waited for, and none while
   * several are already waiting, so a stranger's flood or pause holds nothing up. The bot's
   * stop ends the one in flight and drops those still waiting.
   */
  #refuse(chatId: number, text: string): void {
    if (this.#refusals >= MAX_REFUSALS_WAITING || !this.running) return;
    this.#refusals++;
    const signal = this.#abort.signal;
    // In order among themselves, beside the handling of updates.
    this.#refusing = this.#refusing
      .then(() => (signal.aborted ? undefined : this.api.sendMessage(chatId, text, { signal })))
      .then(
        () => undefined,
        () => undefined,
      )
      .finally(() => this.#refusals--);
  }

  async reply(chatId: number, text: string): Promise<void> {
    await this.#patiently(() => this.api.sendMessage(chatId, text)).catch(() => undefined);
  }

  async sendHtml(chatId: number, html: string, buttons?: TelegramKeyboard): Promise<TelegramMessage | undefined> {
    let sent: TelegramMessage | undefined;
    try {
      sent = await this.#patiently(() => this.api.sendMessage(chatId, html, { html: true, buttons }));
    } catch (err) {
      // Only a refusal of the markup is worth the plain form; no answer is no answer.
      if (!(err instanceof TelegramError) || err.code === undefined || err.code === 429) return undefined;
      sent = await this.#patiently(() => this.api.sendMessage(chatId, htmlToPlain(html), { buttons })).catch(
        () => undefined,
      );
    }
    if (sent && buttons) this.#rememberButtons(buttons, sent.message_id);
    return sent;
  }

  /** Binds the requests whose buttons went out to the message that carries them. */
  #rememberButtons(buttons: TelegramKeyboard, messageId: number): void {
    const now = this.clock.now();
    for (const [id, seen] of this.#buttonsOf) {
      if (!this.pending.has(id) && now - seen.at > BUTTON_MEMORY_MS) this.#buttonsOf.delete(id);
    }
    for (const id of requestIdsOf(buttons)) this.#buttonsOf.set(id, { message: messageId, at: now });
  }

  async edit(chatId: number, messageId: number, text: string, html = false): Promise<void> {
    await this.#patiently(() => this.api.editMessage(chatId, messageId, text, { html })).catch(() => undefined);
  }

  // -------------------------------------------------------------------------------------
  // Updates

  async #handle(update: TelegramUpdate): Promise<void> {
    if (update.callback_query) return this.#onCallback(update.callback_query);
    const message = update.message;
    if (!message || typeof message.text !== "string" || message.chat.type !== "private") return;
    const text = message.text;
    const chatId = message.chat.id;
    const command = parseBotCommand(text);
    if (command?.name === "start") return this.#onStart(message, command.args);

    const paired = this.#telegram()?.chatId;
    if (chatId !== paired) {
      return this.#refuse(chatId, paired !== undefined ? messages.telegram.notAuthorized : messages.telegram.notPaired);
    }
    if (this.pendingText && !command) return this.pendingText.answer(text);
    if (command) return this.#onCommand(chatId, command);
    if (this.#runs.size > 0) return this.reply(chatId, messages.telegram.busy);
    const run: Promise<void> = runRemote(this, chatId, text)
      .catch((err: unknown) => this.#log(errorMessage(err)))
      .finally(() => this.#runs.delete(run));
    this.#runs.add(run);
  }

  /** The chat Telegram talks to: the stored one, else the unsaved draft, else a new draft. */
  async activeChat(): Promise<ChatRecord> {
    const id = this.#state.activeChat;
    if (id) {
      const loaded = await loadChat(this.#store, id).catch(() => null);
      if (loaded) {
        this.#draft = undefined;
        return loaded;
      }
      if (this.#draft?.id === id) return this.#draft;
    }
    const now = this.clock.now();
    const draft: ChatRecord = { id: newId(), title: "", messages: [], createdAt: now, updatedAt: now };
    const defaults = newChatDefaults(this.deps.get().config);
    if (defaults.memory === false) draft.memory = false;
    if (defaults.approval === "auto") draft.approval = "auto";
    this.#draft = draft;
    this.#state.activeChat = draft.id;
    return draft;
  }

  setActiveChat(chatId: string): void {
    this.#state.activeChat = chatId;
  }

  async #patchActiveChat(patch: (chat: ChatRecord) => ChatRecord): Promise<void> {
    const chat = patch(await this.activeChat());
    this.deps.updateChat(chat);
    if (chat.messages.length > 0) {
      await saveChat(this.#store, chat);
      await this.deps.reloadChats();
    } else {
      this.#draft = chat;
    }
  }

  // The recent chats as buttons; the active one is marked.
  async #offerChats(chatId: number): Promise<void> {
    const chats = this.deps
      .get()
      .chats.filter((c) => !c.taskId)
      .slice(0, RECENT_CHATS);
    if (chats.length === 0) return this.reply(chatId, messages.telegram.noChats);
    const buttons = chats.map((c) => [
      {
        text: cutLabel(`${c.id === this.#state.activeChat ? "● " : ""}${c.title || messages.chat.untitled}`),
        callback_data: `c:${c.id}`,
      },
    ]);
    await this.api.sendMessage(chatId, messages.telegram.pickChat, { buttons }).catch(() => undefined);
  }

  async #setPlanMode(chatId: number, plan: boolean): Promise<void> {
    const texts = messages.telegram;
    if (!featureFlags(this.deps.get().config).planMode) return this.reply(chatId, texts.planOff);
    await this.#patchActiveChat((chat) => {
      const next = { ...chat };
      if (plan) next.mode = "plan";
      else delete next.mode;
      return next;
    });
    return this.reply(chatId, plan ? texts.planOn : texts.buildOn);
  }

  async #onCommand(chatId: number, command: BotCommand): Promise<void> {
    const texts = messages.telegram;
    switch (command.name) {
      case "help":
        return this.reply(chatId, texts.help);
      case "new":
        delete this.#state.activeChat;
        this.#draft = undefined;
        await this.saveState();
        return this.reply(chatId, texts.newChat);
      case "chat":
        return this.#offerChats(chatId);
      case "stop": {
        const active = this.#stoppable();
        if (!active) return this.reply(chatId, texts.nothingRunning);
        this.deps.stop(active);
        return this.reply(chatId, texts.stopped);
      }
      case "status":
        return this.reply(chatId, await this.#statusText());
      case "model":
        return this.#onModel(chatId, command.args);
      case "plan":
      case "build":
        return this.#setPlanMode(chatId, command.name === "plan");
      case "unpair":
        await this.api
          .sendMessage(chatId, texts.unpairConfirm, {
            buttons: [
              [
                { text: texts.unpairYes, callback_data: "u:yes" },
                { text: messages.common.cancel, callback_data: "u:no" },
              ],
            ],
          })
          .catch(() => undefined);
        return;
      default:
        return this.reply(chatId, texts.unknownCommand(command.name));
    }
  }

  async #statusText(): Promise<string> {
    const app = this.deps.get();
    const chat = await this.activeChat();
    const working = app.running.has(chat.id);
    return messages.telegram.status({
      chat: chat.messages.length === 0 ? messages.telegram.newChatName : chat.title || messages.chat.untitled,
      working,
      model: nextModelText(chat, app),
      mode: featureFlags(app.config).planMode && chat.mode === "plan" ? "plan" : "build",
      others: app.running.size - (working ? 1 : 0),
    });
  }

  async #setModel(ref: string): Promise<void> {
    await this.#patchActiveChat((chat) => ({ ...chat, model: ref }));
  }

  async #onModel(chatId: number, query: string): Promise<void> {
    const app = this.deps.get();
    const texts = messages.telegram;
    if (query !== "") {
      const lower = query.toLowerCase();
      const found =
        app.models.find((m) => m.id.toLowerCase() === lower) ??
        app.models.find((m) => m.id.toLowerCase().includes(lower));
      if (!found) return this.reply(chatId, texts.modelNotFound(query));
      await this.#setModel(found.ref);
      return this.reply(chatId, texts.modelChanged(modelLabel(found.ref, app.config)));
    }
    this.#modelChoices = app.models.slice(0, MODEL_CHOICES).map((m) => m.ref);
    if (this.#modelChoices.length === 0) return this.reply(chatId, texts.noModels);
    const buttons = this.#modelChoices.map((ref, index) => [
      { text: cutLabel(modelLabel(ref, app.config)), callback_data: `m:${index}` },
    ]);
    // Only the newest list matches the choices: an older list's buttons are no longer valid.
    this.#modelListMessage = undefined;
    const sent = await this.api.sendMessage(chatId, texts.pickModel, { buttons }).catch(() => undefined);
    if (sent) this.#modelListMessage = sent.message_id;
  }

  async #onCallback(query: TelegramCallbackQuery): Promise<void> {
    const message = query.message;
    const paired = this.#telegram()?.chatId;
    const texts = messages.telegram;
    // Both the chat of the pressed message and the person who pressed must be the paired chat.
    if (!message || paired === undefined || message.chat.id !== paired || (query.from && query.from.id !== paired)) {
      void this.api.answerCallback(query.id, texts.notAuthorized).catch(() => undefined);
      return;
    }
    await this.api.answerCallback(query.id).catch(() => undefined);
    const chatId = message.chat.id;
    const data = query.data ?? "";
    const [kind, rest] = splitData(data);
    const expired = () => this.edit(chatId, message.message_id, texts.expired);

    const console = parseCliCallback(data);
    if (console) {
      const request = await readCliApproval(this.#store, console.id);
      if (!request || request.chatId !== chatId || request.messageId !== message.message_id) return;
      await writeCliAnswer(this.#store, console.id, console.answer);
      await this.edit(chatId, message.message_id, cliOutcome(request.text, console.answer));
      return;
    }
    switch (kind) {
      case "p": {
        // A press counts only for a waiting request of this bot, on the message sent for it.
        const [id, value] = splitData(rest);
        const entry = this.pending.get(id);
        if (!entry || this.#buttonsOf.get(id)?.message !== message.message_id) return expired();
        this.#buttonsOf.delete(id);
        await entry.answer(value);
        return;
      }
      case "c": {
        const chat = await loadChat(this.#store, rest).catch(() => null);
        if (!chat) return this.edit(chatId, message.message_id, texts.chatMissing);
        this.#state.activeChat = chat.id;
        this.#draft = undefined;
        await this.saveState();
        return this.edit(chatId, message.message_id, texts.chatPicked(chat.title || messages.chat.untitled));
      }
      case "m": {
        const ref = /^\d+$/.test(rest) ? this.#modelChoices[Number(rest)] : undefined;
        if (ref === undefined || message.message_id !== this.#modelListMessage) return expired();
        await this.edit(chatId, message.message_id, texts.modelChanged(modelLabel(ref, this.deps.get().config)));
        return this.#setModel(ref);
      }
      case "u": {
        if (rest !== "yes") return this.edit(chatId, message.message_id, texts.unpairCancelled);
        this.#stopRemote();
        await this.edit(chatId, message.message_id, texts.unpaired);
        await this.deps.saveConfig(withoutPairing(this.deps.get().config));
        this.deps.onNotice(texts.unpairedFromPhone);
        this.sync();
        return;
      }
      default:
        return expired();
    }
  }
}
