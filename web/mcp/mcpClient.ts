// The page's MCP client: one manager for every configured server, local processes spoken to
// line by line through the host and HTTP servers through the host's fetch. It starts and stops
// servers, runs the handshake, lists their tools, matches answers to requests and keeps each
// server's state for the MCP page.
import type { BackendFacade, McpEvent, Unsubscribe } from "../backend/types";
import type { McpServerEntry } from "../storage/config";
import { McpConnectionError, McpHttpTransport } from "./mcpHttp";
import { convertToolResult, type McpToolResult } from "./mcpResult";

import { abortError, errorMessage } from "../backend/errors";

export const MCP_PROTOCOL_VERSION = "2025-06-18";
export const MCP_CLIENT_INFO = { name: "Pelmora", version: "0.1.0" } as const;
export const INITIALIZE_TIMEOUT_MS = 120_000;
export const REQUEST_TIMEOUT_MS = 300_000;
/** Lines of a server's standard error kept for the MCP page. */
const STDERR_LINES = 50;
/** A server whose tool list goes on past this many pages is cut there. */
export const MAX_TOOL_PAGES = 100;

const CLOSED = "Il server MCP si è chiuso";
const UNANSWERED_HTTP = "Il server MCP ha chiuso la risposta senza completarla.";

/** What the client needs of the host. */
export type McpBackend = Pick<BackendFacade, "mcpStart" | "mcpSend" | "mcpStop" | "onMcpEvent" | "fetch">;

/** A tool as the server listed it: at least a name, usually a description and an input schema. */
export interface McpTool {
  name: string;
  description?: string;
  inputSchema?: unknown;
  [key: string]: unknown;
}

export type McpStatus = "stopped" | "starting" | "ready" | "error";

export interface McpServerState {
  name: string;
  status: McpStatus;
  /** Empty unless ready. */
  tools: McpTool[];
  /** The last lines of standard error of the current run. */
  stderr: string[];
  disabled: boolean;
  /** Only in status "error". */
  error?: string;
}

interface Pending {
  resolve(value: unknown): void;
  reject(reason: Error): void;
  timer: ReturnType<typeof setTimeout>;
}

/** One start of one server; its id "<server>#<n>" is also the native process id. */
export interface McpRun {
  name: string;
  pending: Map<number, Pending>;
  /** True once the client itself is stopping this run. */
  stopping: boolean;
  http?: McpHttpTransport;
  /** Why the run was closed: its process's exit with its last standard error lines. */
  closedWith?: string;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function asError(err: unknown): Error {
  return err instanceof Error ? err : new Error(errorMessage(err));
}

/** Why a request ends on `signal`: its own reason, or the common "Interrotto". */
function abortReason(signal: AbortSignal): Error {
  return signal.reason instanceof Error ? signal.reason : abortError();
}

/** The servers map with one entry switched on (its `disabled` key removed) or off. */
export function setMcpServerEnabled(
  servers: Record<string, McpServerEntry>,
  name: string,
  enabled: boolean,
): Record<string, McpServerEntry> {
  if (!Object.hasOwn(servers, name)) return servers;
  const entry = { ...servers[name] };
  if (enabled) delete entry.disabled;
  else entry.disabled = true;
  return { ...servers, [name]: entry };
}

export class McpManager {
  config = new Map<string, McpServerEntry>();
  readonly states = new Map<string, McpServerState>();
  readonly runs = new Map<string, McpRun>();
  readonly activeRun = new Map<string, string>();
  readonly starting = new Map<string, Promise<void>>();
  readonly listeners = new Set<() => void>();
  nextRequest = 1;
  runCounter = 0;
  listening: Promise<Unsubscribe> | undefined;
  /** Per server, the id of its most recent run, ended or not. */
  private readonly latestRun = new Map<string, string>();
  /** Per server, how many stops it has had: a start that sees this change while waiting gives way. */
  private readonly stops = new Map<string, number>();
  /** Per server, the number of the latest tool listing whose answer was applied. */
  private readonly listings = new Map<string, { started: number; applied: number }>();
  private readonly backend: McpBackend;

  constructor(backend: McpBackend) {
    this.backend = backend;
  }

  subscribe(callback: () => void): () => void {
    this.listeners.add(callback);
    return () => void this.listeners.delete(callback);
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  /** Adopts a new configuration; changed servers stop, re-enabled ones start at once. */
  setConfig(servers: Record<string, McpServerEntry> | null | undefined): void {
    const old = this.config;
    const next = new Map(Object.entries(servers ?? {}));
    this.config = next;
    for (const [name, entry] of old) {
      const now = next.get(name);
      if (now === undefined || JSON.stringify(now) !== JSON.stringify(entry)) void this.stop(name);
    }
    for (const [name, entry] of next) {
      if (old.get(name)?.disabled && !entry.disabled) this.start(name).catch(() => undefined);
    }
    for (const name of [...this.states.keys()]) if (!next.has(name)) this.states.delete(name);
    for (const [name, entry] of next) {
      const state = this.stateOf(name);
      this.states.set(name, { ...state, disabled: entry.disabled === true });
    }
    this.notify();
  }

  names(): string[] {
    return [...this.config.keys()];
  }

  snapshot(): McpServerState[] {
    return this.names().map((name) => this.stateOf(name));
  }

  ready(names: string[]): McpServerState[] {
    return names.flatMap((name) => {
      const state = this.states.get(name);
      return state?.status === "ready" ? [state] : [];
    });
  }

  private stateOf(name: string): McpServerState {
    let state = this.states.get(name);
    if (!state) {
      state = { name, status: "stopped", tools: [], stderr: [], disabled: this.config.get(name)?.disabled === true };
      this.states.set(name, state);
    }
    return state;
  }

  /** Replaces the state with a changed copy (so a screen sees a new object) and tells the listeners. */
  private update(name: string, change: Partial<McpServerState>): void {
    if (!this.config.has(name) && !this.states.has(name)) return;
    const next: McpServerState = { ...this.stateOf(name), ...change };
    if (next.status !== "error") delete next.error;
    this.states.set(name, next);
    this.notify();
  }

  start(name: string): Promise<void> {
    const running = this.starting.get(name);
    if (running) return running;
    const promise = this.doStart(name).finally(() => {
      if (this.starting.get(name) === promise) this.starting.delete(name);
    });
    this.starting.set(name, promise);
    return promise;
  }

  /** Starts, in parallel, each configured and enabled server that is not ready; failures show in the state. */
  async ensure(names: string[]): Promise<void> {
    const wanted = [...new Set(names)].filter((name) => {
      const entry = this.config.get(name);
      return entry !== undefined && !entry.disabled && this.states.get(name)?.status !== "ready";
    });
    await Promise.all(wanted.map((name) => this.start(name).catch(() => undefined)));
  }

  private listen(): Promise<Unsubscribe> {
    if (!this.listening) {
      const subscribing = this.backend.onMcpEvent((event) => this.onEvent(event));
      this.listening = subscribing;
      subscribing.catch(() => {
        if (this.listening === subscribing) this.listening = undefined;
      });
    }
    return this.listening;
  }

  private async doStart(name: string): Promise<void> {
    if (!this.config.has(name)) throw new Error(`Server MCP «${name}» non configurato`);
    this.stopActive(name);
    const stops = this.stops.get(name) ?? 0;
    await this.listen();
    // A stop (or a change of the entry) while subscribing ends this start quietly.
    const entry = this.config.get(name);
    if (!entry || (this.stops.get(name) ?? 0) !== stops) return;
    this.stopActive(name);

    this.runCounter += 1;
    const id = `${name}#${this.runCounter}`;
    const run: McpRun = { name, pending: new Map(), stopping: false };
    if ("url" in entry) {
      run.http = new McpHttpTransport(this.backend.fetch, name, entry.url, entry.headers, (text) =>
        this.handleMessage(id, run, text),
      );
    }
    this.runs.set(id, run);
    this.activeRun.set(name, id);
    this.latestRun.set(name, id);
    this.update(name, { status: "starting", tools: [], stderr: [] });

    try {
      if (!("url" in entry)) {
        await this.backend.mcpStart(id, {
          command: entry.command,
          args: entry.args ?? [],
          env: entry.env ?? {},
          cwd: entry.cwd ?? null,
        });
      }
      const answer = await this.requestOn(
        id,
        run,
        "initialize",
        {
          protocolVersion: MCP_PROTOCOL_VERSION,
          capabilities: {},
          clientInfo: { ...MCP_CLIENT_INFO },
        },
        INITIALIZE_TIMEOUT_MS,
      );
      if (run.http) {
        const version = isObject(answer) ? answer.protocolVersion : undefined;
        run.http.setProtocol(typeof version === "string" ? version : undefined);
      }
      await this.sendOn(id, run, JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }));
      await this.listTools(id, run);
      if (run.stopping || this.activeRun.get(name) !== id) return;
      this.update(name, { status: "ready" });
    } catch (err) {
      if (run.stopping) return;
      run.stopping = true;
      if (this.activeRun.get(name) === id) this.activeRun.delete(name);
      void this.shutDown(id, run);
      // A process that ended during the start says why in its own words (a shell's "not
      // found", say), which tell more than the request that failed with it.
      const failure = run.closedWith === undefined ? asError(err) : new Error(run.closedWith);
      this.update(name, { status: "error", tools: [], error: failure.message });
      throw failure;
    }
  }

  /** Marks the name's current run as stopping and shuts it down; no state change. */
  private stopActive(name: string): Promise<void> {
    const id = this.activeRun.get(name);
    if (id === undefined) return Promise.resolve();
    this.activeRun.delete(name);
    const run = this.runs.get(id);
    if (!run) return Promise.resolve();
    run.stopping = true;
    return this.shutDown(id, run);
  }

  async stop(name: string): Promise<void> {
    this.stops.set(name, (this.stops.get(name) ?? 0) + 1);
    if (!this.activeRun.has(name)) return;
    const stopping = this.stopActive(name);
    this.update(name, { status: "stopped", tools: [] });
    await stopping;
  }

  async stopAll(): Promise<void> {
    await Promise.all(this.names().map((name) => this.stop(name)));
  }

  private async shutDown(id: string, run: McpRun): Promise<void> {
    if (run.http) {
      const closing = run.http.close();
      this.closeRun(id, run, "");
      await closing;
      return;
    }
    try {
      await this.backend.mcpStop(id);
    } catch {
      // The process goes with the program at the latest.
    }
  }

  private closeRun(id: string, run: McpRun, message: string): void {
    this.runs.delete(id);
    if (message !== "") run.closedWith = message;
    run.http?.abort.abort();
    for (const pending of run.pending.values()) {
      clearTimeout(pending.timer);
      pending.reject(new Error(CLOSED));
    }
    run.pending.clear();
    if (this.activeRun.get(run.name) === id) {
      this.activeRun.delete(run.name);
      if (run.stopping) this.update(run.name, { status: "stopped", tools: [] });
      else this.update(run.name, { status: "error", tools: [], error: message });
    }
  }

  private onEvent(event: McpEvent): void {
    if (event.type === "stderr") {
      // Standard error is read apart from standard output, so its last lines may come after the
      // exit: they still belong to the server's latest run.
      const name = this.runs.get(event.id)?.name ?? event.id.slice(0, event.id.lastIndexOf("#"));
      if (this.latestRun.get(name) !== event.id || !this.config.has(name)) return;
      const lines = [...this.stateOf(name).stderr, event.line];
      this.update(name, { stderr: lines.slice(-STDERR_LINES) });
      return;
    }
    const run = this.runs.get(event.id);
    if (!run) return;
    switch (event.type) {
      case "exit": {
        const lines = this.activeRun.get(run.name) === event.id ? this.stateOf(run.name).stderr : [];
        const tail = lines.length > 0 ? ` ${lines.slice(-3).join(" ")}` : "";
        this.closeRun(event.id, run, `Il processo si è chiuso.${tail}`);
        return;
      }
      case "line":
        this.handleMessage(event.id, run, event.line);
        return;
    }
  }

  private sendOn(id: string, run: McpRun, text: string): Promise<void> {
    return run.http ? run.http.send(text) : this.backend.mcpSend(id, text);
  }

  private handleMessage(id: string, run: McpRun, text: string): void {
    let message: unknown;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (!isObject(message)) return;
    if (typeof message.method === "string") {
      if (message.id !== undefined && message.id !== null) {
        const answer =
          message.method === "ping"
            ? { jsonrpc: "2.0", id: message.id, result: {} }
            : { jsonrpc: "2.0", id: message.id, error: { code: -32601, message: "Metodo non supportato" } };
        this.sendOn(id, run, JSON.stringify(answer)).catch(() => undefined);
      } else if (message.method === "notifications/tools/list_changed") {
        this.listTools(id, run).catch(() => undefined);
      }
      return;
    }
    if (typeof message.id !== "number") return;
    const pending = run.pending.get(message.id);
    if (!pending) return;
    run.pending.delete(message.id);
    clearTimeout(pending.timer);
    if (message.error !== undefined) {
      const error = isObject(message.error) ? message.error.message : undefined;
      pending.reject(new Error(typeof error === "string" && error !== "" ? error : "Errore dal server MCP"));
    } else {
      pending.resolve(message.result);
    }
  }

  /** The active run of a name, or the "not active" failure. */
  private activeOf(name: string): { id: string; run: McpRun } {
    const id = this.activeRun.get(name);
    const run = id === undefined ? undefined : this.runs.get(id);
    if (id === undefined || !run) throw new Error(`Il server MCP «${name}» non è attivo`);
    return { id, run };
  }

  request(
    name: string,
    method: string,
    params: unknown,
    timeoutMs = REQUEST_TIMEOUT_MS,
    signal?: AbortSignal,
  ): Promise<unknown> {
    try {
      const { id, run } = this.activeOf(name);
      return this.requestOn(id, run, method, params, timeoutMs, signal);
    } catch (err) {
      return Promise.reject(err);
    }
  }

  private requestOn(
    id: string,
    run: McpRun,
    method: string,
    params: unknown,
    timeoutMs: number,
    signal?: AbortSignal,
  ): Promise<unknown> {
    if (signal?.aborted) return Promise.reject(abortReason(signal));
    const requestId = this.nextRequest++;
    return new Promise((resolve, reject) => {
      const settle = (err: Error) => {
        const pending = run.pending.get(requestId);
        if (!pending) return false;
        run.pending.delete(requestId);
        clearTimeout(pending.timer);
        signal?.removeEventListener("abort", onAbort);
        reject(err);
        return true;
      };
      const onAbort = () => {
        // The server may stop the work too; its late answer finds no pending entry.
        if (settle(abortReason(signal!))) {
          const cancel = { jsonrpc: "2.0", method: "notifications/cancelled", params: { requestId } };
          this.sendOn(id, run, JSON.stringify(cancel)).catch(() => undefined);
        }
      };
      const timer = setTimeout(
        () => settle(new Error(`Il server MCP «${run.name}» non ha risposto in tempo`)),
        timeoutMs,
      );
      run.pending.set(requestId, {
        resolve: (value) => {
          signal?.removeEventListener("abort", onAbort);
          resolve(value);
        },
        reject: (err) => {
          signal?.removeEventListener("abort", onAbort);
          reject(err);
        },
        timer,
      });
      signal?.addEventListener("abort", onAbort, { once: true });
      const text = JSON.stringify({ jsonrpc: "2.0", id: requestId, method, params });
      this.sendOn(id, run, text).then(
        () => {
          if (run.http) settle(new Error(UNANSWERED_HTTP));
        },
        (err: unknown) => {
          settle(asError(err));
          if (err instanceof McpConnectionError) this.closeRun(id, run, err.message);
        },
      );
    });
  }

  async refreshTools(name: string): Promise<void> {
    const { id, run } = this.activeOf(name);
    await this.listTools(id, run);
  }

  /** Lists every page of the run's tools into its state; the newest listing to finish wins. */
  private async listTools(id: string, run: McpRun): Promise<void> {
    const listing = this.listings.get(run.name) ?? { started: 0, applied: 0 };
    this.listings.set(run.name, listing);
    const number = ++listing.started;
    const tools: McpTool[] = [];
    const seen = new Set<string>();
    let params: Record<string, unknown> = {};
    for (let page = 0; page < MAX_TOOL_PAGES; page++) {
      const answer = await this.requestOn(id, run, "tools/list", params, REQUEST_TIMEOUT_MS);
      const record = isObject(answer) ? answer : {};
      for (const tool of Array.isArray(record.tools) ? record.tools : []) {
        if (isObject(tool) && typeof tool.name === "string") tools.push(tool as McpTool);
      }
      const cursor = record.nextCursor;
      if (cursor === undefined || cursor === null || cursor === "") break;
      // A server that hands out a cursor it gave before would have us list forever.
      const key = JSON.stringify(cursor);
      if (seen.has(key)) break;
      seen.add(key);
      params = { cursor };
    }
    if (this.activeRun.get(run.name) !== id || number < listing.applied) return;
    listing.applied = number;
    this.update(run.name, { tools });
  }

  /** Calls a tool; an expired HTTP session is started again and the call sent once more. */
  async call(name: string, tool: string, args: unknown, signal?: AbortSignal): Promise<McpToolResult> {
    const params = { name: tool, arguments: args ?? {} };
    let result: unknown;
    try {
      result = await this.request(name, "tools/call", params, REQUEST_TIMEOUT_MS, signal);
    } catch (err) {
      if (!(err instanceof McpConnectionError && err.retry)) throw err;
      await this.start(name);
      result = await this.request(name, "tools/call", params, REQUEST_TIMEOUT_MS, signal);
    }
    return convertToolResult(result);
  }
}
