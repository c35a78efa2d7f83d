// What the model may do without asking: the approval requests and the one approvals service of a
// running program. The service holds the per-chat modes, the allow list kept until the program
// closes, the queue of waiting requests that the dialog (and the Telegram bot) answers, and the
// command guard, which it awaits before judging any command: a command is never judged safe
// before the shell parser is loaded.

import { ApprovalModes } from "./approvalModes";
import type { CommandGuard, CommandVerdict } from "./commandGuard";
import { firstWordAsWritten } from "./firstWord";

export { ApprovalModes, type ApprovalMode } from "./approvalModes";
export type { CommandGuard, CommandVerdict } from "./commandGuard";

export type ApprovalRequest = (
  | { kind: "write"; path: string; before: string | null; after: string }
  | { kind: "command"; command: string; cwd: string }
  | { kind: "mcp"; server: string; tool: string; args: unknown }
  | {
      kind: "memory";
      action: "add" | "update" | "remove";
      scope: "global" | "project";
      text: string;
      previous?: string;
    }
) & { agent?: string };

/** The approval function of a turn: true lets the step go ahead. */
export type ConfirmFn = (request: ApprovalRequest) => Promise<boolean>;

export interface ConfirmOptions {
  signal?: AbortSignal;
  /** "Approva sempre": the chat answers on its own from now on. */
  onAlways?: () => void;
  /** "Annulla tutto": stops the run the request belongs to. */
  onStop?: () => void;
  /** Receives the resolver, so another party (the Telegram relay) can answer too. */
  handle?: (resolve: (value: boolean) => void) => void;
}

/** One waiting request, as the dialog shows it. */
export interface PendingApproval {
  readonly request: ApprovalRequest;
  /** The guard's verdict on a command, judged once when the request was queued. */
  readonly verdict?: CommandVerdict;
  /** The allow-list key the check box adds, when it may be offered. */
  readonly allowKey?: string;
  readonly onAlways?: () => void;
  readonly onStop?: () => void;
  /** Answers the request; a true answer with `allowAlways` adds its key to the allow list. */
  resolve(value: boolean, allowAlways?: boolean): void;
}

/** "mcp:<server>/<tool>" for an MCP call, "cmd:<first word>" for a simple command, else none. */
export function allowKeyOf(request: ApprovalRequest, verdict: CommandVerdict | undefined): string | undefined {
  if (request.kind === "mcp") return `mcp:${request.server}/${request.tool}`;
  if (request.kind === "command" && verdict?.simple) return `cmd:${firstWordAsWritten(request.command).toLowerCase()}`;
  return undefined;
}

export interface ApprovalsOptions {
  /** The command guard, loading; by default the shell parser, loaded on first use. */
  guard?: Promise<CommandGuard>;
}

export class Approvals extends ApprovalModes {
  private readonly allowList = new Set<string>();
  private waiting: PendingApproval[] = [];
  /** The arrival number of each waiting request. */
  private readonly orders = new Map<PendingApproval, number>();
  private asked = 0;
  private readonly listeners = new Set<() => void>();
  private loading: Promise<CommandGuard> | undefined;

  constructor(options: ApprovalsOptions = {}) {
    super();
    this.loading = options.guard;
  }

  /** The command guard, once loaded. */
  guard(): Promise<CommandGuard> {
    // The guard's code comes with its parser, on the first verdict.
    this.loading ??= import("./commandGuard").then((guard) => guard.loadCommandGuard());
    return this.loading;
  }

  async verdict(command: string): Promise<CommandVerdict> {
    return (await this.guard()).judge(command);
  }

  /** In mode "auto" everything goes ahead but memory changes and destructive commands. */
  async autoApproves(chatId: string, request: ApprovalRequest): Promise<boolean> {
    if (this.modeOf(chatId) !== "auto" || request.kind === "memory") return false;
    if (request.kind !== "command") return true;
    return !(await this.verdict(request.command)).destructive;
  }

  async allowKey(request: ApprovalRequest): Promise<string | undefined> {
    const verdict = request.kind === "command" ? await this.verdict(request.command) : undefined;
    return allowKeyOf(request, verdict);
  }

  async isAllowed(request: ApprovalRequest): Promise<boolean> {
    const key = await this.allowKey(request);
    return key !== undefined && this.allowList.has(key);
  }

  allow(key: string): void {
    this.allowList.add(key);
  }

  allowed(): readonly string[] {
    return [...this.allowList];
  }

  /** The waiting requests, oldest first. */
  queue(): readonly PendingApproval[] {
    return this.waiting;
  }

  /** Called after every change of the queue. */
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /**
   * True at once for an allowed request, false at once when the run is cancelled; otherwise the
   * request waits until the dialog or the phone answers it, or its run is cancelled. Requests
   * wait in the order they were asked, also when a command's verdict comes a moment later.
   */
  confirm(request: ApprovalRequest, options: ConfirmOptions = {}): Promise<boolean> {
    const order = this.asked++;
    if (request.kind !== "command") return this.wait(order, request, undefined, options);
    return this.verdict(request.command).then((verdict) => this.wait(order, request, verdict, options));
  }

  private wait(
    order: number,
    request: ApprovalRequest,
    verdict: CommandVerdict | undefined,
    options: ConfirmOptions,
  ): Promise<boolean> {
    const allowKey = allowKeyOf(request, verdict);
    if (allowKey !== undefined && this.allowList.has(allowKey)) return Promise.resolve(true);
    if (options.signal?.aborted) return Promise.resolve(false);
    return new Promise<boolean>((done) => {
      const settle = (value: boolean, allowAlways = false) => {
        options.signal?.removeEventListener("abort", onAbort);
        if (!this.waiting.includes(entry)) return;
        if (value && allowAlways && allowKey !== undefined) this.allowList.add(allowKey);
        this.waiting = this.waiting.filter((e) => e !== entry);
        this.orders.delete(entry);
        this.changed();
        done(value);
      };
      const onAbort = () => settle(false);
      const entry: PendingApproval = {
        request,
        verdict,
        allowKey,
        onAlways: options.onAlways,
        onStop: options.onStop,
        resolve: settle,
      };
      this.orders.set(entry, order);
      const at = this.waiting.findIndex((e) => (this.orders.get(e) ?? 0) > order);
      this.waiting =
        at < 0 ? [...this.waiting, entry] : [...this.waiting.slice(0, at), entry, ...this.waiting.slice(at)];
      this.changed();
      options.signal?.addEventListener("abort", onAbort, { once: true });
      options.handle?.((value) => settle(value));
    });
  }

  private changed(): void {
    for (const listener of [...this.listeners]) listener();
  }
}

export function createApprovals(options: ApprovalsOptions = {}): Approvals {
  return new Approvals(options);
}
