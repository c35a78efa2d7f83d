// The running map: which chats have a turn in progress, with the controller that stops it.
// Every caller of a turn (chat page, Telegram, scheduled tasks, loops) takes the chat's slot
// here, so one chat runs at most one turn at a time whoever starts it: a second turn waits
// until the first has settled, or is refused when its caller asks for that.
import type { ChatRecord } from "../storage/records";
import { createApprovals, type Approvals } from "../tools/approvals";

export interface ChatRun {
  readonly chatId: string;
  readonly signal: AbortSignal;
  /** True when the turn had to wait for an earlier one of the same chat. */
  readonly waited: boolean;
}

export interface ChatRuns {
  /** The chats whose turn is in progress (not the ones waiting). */
  running(): ReadonlySet<string>;
  isRunning(chatId: string): boolean;
  /** True while a turn of the chat runs or waits. */
  isBusy(chatId: string): boolean;
  /** Runs `body` as the chat's turn once no earlier turn of the chat is left; the slot is freed when it settles. */
  run<T>(chatId: string, body: (run: ChatRun) => Promise<T>): Promise<T>;
  /** As `run`, but null at once (nothing started) when the chat is busy. */
  runIfIdle<T>(chatId: string, body: (run: ChatRun) => Promise<T>): Promise<T> | null;
  /** Stops the chat's turn in progress; with `queued`, the turns waiting after it too. */
  stop(chatId: string, queued?: boolean): void;
  /** Stops every turn, running or waiting. */
  stopAll(): void;
  /** Resolves once the chat has no turn running or waiting. */
  idle(chatId: string): Promise<void>;
  /** Called after every change of the running set. */
  subscribe(listener: () => void): () => void;
  /**
   * A setting changed while the chat is busy (a rename, a move): laid over every record its
   * turns give from now on, until the chat is idle. An undefined value removes the key.
   */
  amend(chatId: string, patch: Partial<ChatRecord>): void;
  /** The record with the chat's pending amendments laid over it. */
  amended(chat: ChatRecord): ChatRecord;
  /**
   * The approvals service: the chats' modes (set when a chat first runs, laid over every record
   * a turn stores), the allow list, the queue of waiting requests and the command guard.
   */
  readonly approvals: Approvals;
}

interface Slot {
  /** Settles when the last turn queued for the chat has settled. */
  tail: Promise<void>;
  queued: number;
  active?: AbortController;
  waiting: Set<AbortController>;
  patch?: Record<string, unknown>;
}

// The slots of the busy chats and who hears of changes.
interface RunMap {
  slots: Map<string, Slot>;
  listeners: Set<() => void>;
}

function changed(map: RunMap): void {
  for (const listener of [...map.listeners]) listener();
}

function slotOf(map: RunMap, chatId: string): Slot {
  let slot = map.slots.get(chatId);
  if (!slot) {
    slot = { tail: Promise.resolve(), queued: 0, waiting: new Set() };
    map.slots.set(chatId, slot);
  }
  return slot;
}

function enqueue<T>(map: RunMap, chatId: string, body: (run: ChatRun) => Promise<T>): Promise<T> {
  const slot = slotOf(map, chatId);
  const controller = new AbortController();
  const waited = slot.queued > 0;
  slot.queued++;
  slot.waiting.add(controller);
  const result = slot.tail.then(async () => {
    slot.waiting.delete(controller);
    slot.active = controller;
    changed(map);
    try {
      return await body({ chatId, signal: controller.signal, waited });
    } finally {
      slot.active = undefined;
      slot.queued--;
      if (slot.queued === 0) map.slots.delete(chatId);
      changed(map);
    }
  });
  slot.tail = result.then(
    () => undefined,
    () => undefined,
  );
  return result;
}

function amended(map: RunMap, chat: ChatRecord): ChatRecord {
  const patch = map.slots.get(chat.id)?.patch;
  if (!patch) return chat;
  const next = { ...chat } as Record<string, unknown>;
  for (const [key, value] of Object.entries(patch)) {
    if (value === undefined) delete next[key];
    else next[key] = value;
  }
  return next as unknown as ChatRecord;
}

/** A service of its own unless the caller (the controller) gives the program's. */
export function createChatRuns(approvals: Approvals = createApprovals()): ChatRuns {
  const map: RunMap = { slots: new Map(), listeners: new Set() };
  const { slots, listeners } = map;
  return {
    approvals,
    running: () => new Set([...slots].filter(([, slot]) => slot.active).map(([id]) => id)),
    isRunning: (chatId) => slots.get(chatId)?.active !== undefined,
    isBusy: (chatId) => slots.has(chatId),
    run: (chatId, body) => enqueue(map, chatId, body),
    runIfIdle: (chatId, body) => (slots.has(chatId) ? null : enqueue(map, chatId, body)),
    stop(chatId, queued = false) {
      const slot = slots.get(chatId);
      slot?.active?.abort();
      if (queued) for (const waiting of slot?.waiting ?? []) waiting.abort();
    },
    stopAll() {
      for (const slot of slots.values()) {
        slot.active?.abort();
        for (const waiting of slot.waiting) waiting.abort();
      }
    },
    idle: (chatId) => slots.get(chatId)?.tail ?? Promise.resolve(),
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    amend(chatId, patch) {
      const slot = slots.get(chatId);
      if (slot) slot.patch = { ...slot.patch, ...patch };
    },
    amended: (chat) => amended(map, chat),
  };
}
