// One chat turn from the user's message to the stored answer: the message is appended, the
// chat's effective settings worked out, everything the turn needs prepared (AGENTS.md,
// knowledge, MCP servers, memory), the hooks through which tools change the chat record
// wired, and the turn loop run with every change streamed into the chat.
import { base64ToBytes } from "../backend/base64";
import type { AgentsFile, BackendFacade } from "../backend/types";
import { DEFAULT_CONTEXT_WINDOW, featureFlags, type AppConfig, type ProviderConfig } from "../storage/config";
import { newId } from "../storage/dataJson";
import { saveChat } from "../storage/chats";
import { loadKnowledgeFiles } from "../storage/knowledge";
import { messages } from "../storage/messages";
import { mergeParams, toApiParams } from "../storage/modelParams";
import type {
  AssistantRecord,
  Attachment,
  ChatRecord,
  ImageRef,
  KnowledgeFile,
  KnowledgeSource,
  SnapshotRef,
  UserMessage,
  WorkspaceRecord,
} from "../storage/records";
import type { ConfirmFn } from "../tools/approvals";
import { createInspectPageHook } from "../tools/inspectPage";
import type { McpManager } from "../tools/mcpClient";
import { mcpToolBuilder } from "../tools/mcpTools";
import { appendMemoryChange, createMemoryHook, readTurnMemory } from "../tools/memory";
import type { JsonSchemaFormat } from "../tools/providerTypes";
import { filterEnabledSkills } from "../tools/skills";
import { buildSystemPrompt, type SystemPromptInput } from "../tools/systemPrompt";
import { ToolBox, type LoopHook, type SkillInfo, type ToolBoxOptions, type UserQuestion } from "../tools/toolbox";
import { runTurn, type TurnOptions } from "../tools/turn";
import { detectProjectChecks, verificationNudge } from "../tools/verification";
import { hasSchema, schemaResponseFormat } from "./answerSchema";
import { markdownToPlainText } from "./markdownText";

export const TITLE_LIMIT = 60;
export const SPACE_FILES_LIMIT = 200_000;
export const KEPT_SNAPSHOTS = 10;
export const TURN_SOURCES = 6;

/** The services a turn reaches beyond the facade; the application provides them. */
export interface TurnServices {
  backend: BackendFacade;
  mcp?: Pick<McpManager, "ensure" | "ready" | "call">;
  /** The best knowledge passages for a query. */
  searchKnowledge?: (docs: KnowledgeFile[], query: string, limit: number) => KnowledgeSource[];
  /** Prepares an image and stores it among the chat's images. */
  saveImage?: (chatId: string, image: { name: string; mime: string; bytes: Uint8Array }) => Promise<ImageRef>;
  loadImages?: TurnOptions["loadImages"];
  /** The agentic-loop tools of a turn whose chat has a cyclic skill; `save` stores the chat as the turn does. */
  loopHook?: (handle: TurnHandle, skills: SkillInfo[], save?: (chat: ChatRecord) => Promise<void>) => LoopHook;
  /** Goes on with a loop the turn started; gives the final chat. */
  runLoop?: (input: TurnInput, chat: ChatRecord) => Promise<ChatRecord>;
  /** The turn loop; the engine's own by default. */
  runTurn?: (options: TurnOptions) => ReturnType<typeof runTurn>;
}

export interface TurnInput {
  services: TurnServices;
  chat: ChatRecord;
  text: string;
  attachments?: Attachment[];
  images?: ImageRef[];
  task?: { id: string; name: string };
  provider: ProviderConfig;
  model: string;
  config: AppConfig;
  assistant?: AssistantRecord;
  space?: WorkspaceRecord;
  skills: SkillInfo[];
  mcpNames: string[];
  confirm: ConfirmFn;
  askUser?: (question: UserQuestion, signal?: AbortSignal) => Promise<string>;
  signal: AbortSignal;
  onUpdate: (chat: ChatRecord) => void;
  onAgents?: (files: AgentsFile[]) => void;
  onPhase?: (text: string) => void;
  onLiveStarted?: (root: string, port: number) => void;
  contextWindow?: number;
  save?: (chat: ChatRecord) => Promise<void>;
  propose?: unknown;
}

export interface TurnHandle {
  chat: ChatRecord;
  user: UserMessage;
  set(chat: ChatRecord): void;
}

export interface ChatSettings {
  workspace?: string;
  knowledgeId?: string;
  skills: SkillInfo[];
  mcpServers: string[];
}

export type ToolboxOverrides = Partial<ToolBoxOptions> & { onWrite?: (path: string) => void };

export interface PreparedTurn {
  docs: KnowledgeFile[];
  toolbox(overrides?: ToolboxOverrides): ToolBox;
  verifier(toolbox: ToolBox): () => Promise<string | undefined>;
  system(overrides?: Partial<SystemPromptInput>): string;
  request: {
    provider: ProviderConfig;
    model: string;
    params?: Record<string, number>;
    maxSteps?: number;
    contextWindow: number;
  };
  responseFormat?: JsonSchemaFormat;
  loopReady: boolean;
}

/**
 * The check at the end of a turn: when verification is on and the toolbox can run commands in
 * a workspace where it changed code since its last check command, the request to run the
 * project's own checks (none when the project has no checks to find).
 */
export function projectCheckVerifier(
  backend: Pick<BackendFacade, "read">,
  verifyOn: boolean,
  workspace: string | undefined,
  box: ToolBox,
): () => Promise<string | undefined> {
  return async () => {
    if (!verifyOn || !workspace || !box.tools.has("run_command") || !box.unverified.pending) return undefined;
    const checks = await detectProjectChecks(backend, workspace);
    return checks.length > 0 ? verificationNudge(checks) : undefined;
  };
}

function titleOf(text: string): string {
  const plain = markdownToPlainText(text);
  if (plain === "") return messages.chat.untitled;
  return plain.length > TITLE_LIMIT ? `${plain.slice(0, TITLE_LIMIT - 3)}…` : plain;
}

export function appendUserMessage(input: TurnInput, loopTurn?: number): TurnHandle {
  const now = Date.now();
  const user: UserMessage = {
    ...(loopTurn !== undefined ? { loop: loopTurn } : {}),
    id: newId(),
    role: "user",
    content: input.text,
    ...(input.attachments?.length ? { attachments: input.attachments } : {}),
    ...(input.images?.length ? { images: input.images } : {}),
    ...(input.task ? { task: input.task } : {}),
    createdAt: now,
  };
  const chat: ChatRecord = { ...input.chat, messages: [...input.chat.messages, user], updatedAt: now };
  if (input.chat.messages.length === 0 && !input.chat.title) chat.title = titleOf(input.text);
  const handle: TurnHandle = {
    chat,
    user,
    set(next) {
      handle.chat = next;
      input.onUpdate(next);
    },
  };
  input.onUpdate(chat);
  return handle;
}

/** An assistant's list (even empty) wins, then the workspace's; without either, everything available. */
function chosen<T>(available: readonly T[], key: (item: T) => string, ...lists: (string[] | undefined)[]): T[] {
  const list = lists.find((l) => l !== undefined);
  if (list === undefined) return [...available];
  return available.filter((item) => list.includes(key(item)));
}

export function resolveChatSettings(
  chat: ChatRecord,
  assistant: AssistantRecord | undefined,
  skills: readonly SkillInfo[],
  mcpNames: readonly string[],
  space: WorkspaceRecord | undefined,
): ChatSettings {
  const settings: ChatSettings = {
    skills: chosen(skills, (s) => s.folder, assistant?.skills, space?.skills),
    mcpServers: [],
  };
  const workspace = chat.workspace || assistant?.workspace || space?.workspace;
  if (workspace) settings.workspace = workspace;
  const knowledgeId = [chat.knowledgeId, assistant?.knowledgeId, space?.knowledgeId].find((id) => id !== undefined);
  if (knowledgeId) settings.knowledgeId = knowledgeId;
  // MCP names keep the order of the list that chose them.
  const list = assistant?.mcpServers ?? space?.mcpServers;
  settings.mcpServers = list === undefined ? [...mcpNames] : list.filter((name) => mcpNames.includes(name));
  return settings;
}

/** Workspace files in order while 200,000 characters last; the one that crosses is cut. */
export function fitSpaceFiles(files: readonly { path: string; content: string }[]): { path: string; content: string }[] {
  const out: { path: string; content: string }[] = [];
  let left = SPACE_FILES_LIMIT;
  for (const file of files) {
    if (left <= 0) break;
    if (file.content.length <= left) {
      out.push(file);
      left -= file.content.length;
    } else {
      out.push({ path: file.path, content: `${file.content.slice(0, left)}\n[… troncato]` });
      left = 0;
    }
  }
  return out;
}

/** A clock that never gives the same millisecond twice, so records of one turn keep their order. */
function turnClock(): () => number {
  let last = 0;
  return () => (last = Math.max(Date.now(), last + 1));
}

export async function prepareTurn(input: TurnInput, handle: TurnHandle, loopCapable = false): Promise<PreparedTurn> {
  const { services, config, chat } = input;
  const backend = services.backend;
  const features = featureFlags(config);
  const space = features.spaces ? input.space : undefined;
  const available = features.skills ? filterEnabledSkills(input.skills, config) : [];
  const settings = resolveChatSettings(chat, input.assistant, available, features.mcp ? input.mcpNames : [], space);
  const workspace = settings.workspace;
  const isTask = input.task !== undefined;

  let agentsFiles: AgentsFile[] = [];
  if (workspace) {
    input.onPhase?.(messages.chat.phase.agents);
    agentsFiles = await backend.findAgentsMd(workspace).catch(() => []);
    input.onAgents?.(agentsFiles);
  }

  let docs: KnowledgeFile[] = [];
  if (features.knowledge && settings.knowledgeId) {
    input.onPhase?.(messages.chat.phase.knowledge);
    docs = await loadKnowledgeFiles(backend, settings.knowledgeId).catch(() => []);
  }

  if (settings.mcpServers.length > 0) input.onPhase?.(messages.chat.phase.mcp(settings.mcpServers));
  await services.mcp?.ensure(settings.mcpServers).catch(() => undefined);

  const allowCommands = config.allowCommands !== false && backend.desktop;
  const mode: "plan" | "build" = features.planMode && chat.mode === "plan" ? "plan" : "build";
  const canInspect = features.goLive && backend.desktop && input.onLiveStarted !== undefined;
  const memoryOn = features.memory && chat.memory !== false;

  let memory: SystemPromptInput["memory"];
  if (memoryOn) {
    input.onPhase?.(messages.chat.phase.memory);
    const read = await readTurnMemory(backend, workspace);
    if (read.notices.length > 0) {
      const notice = read.notices.join("\n");
      handle.user = { ...handle.user, notice };
      handle.set({
        ...handle.chat,
        messages: handle.chat.messages.map((m) => (m.id === handle.user.id ? handle.user : m)),
      });
    }
    memory = { global: read.global, project: read.project, canEdit: !isTask };
  }

  const turnId = handle.user.id;
  const stamp = turnClock();
  const memoryHook =
    memoryOn && !isTask
      ? createMemoryHook({
          backend,
          workspace,
          turnId,
          askFirst: config.memoryConfirm === true || mode === "plan",
          confirm: input.confirm,
          onChange: (change) => handle.set(appendMemoryChange(handle.chat, change)),
        })
      : undefined;
  const loopHook =
    loopCapable && !isTask && mode !== "plan" && settings.skills.some((s) => s.loop) && services.loopHook
      ? services.loopHook(handle, settings.skills, turnSave(input))
      : undefined;
  const saveImage = services.saveImage;
  const saveToolImage: ToolBoxOptions["saveToolImage"] = saveImage
    ? (toolName, image) =>
        saveImage(chat.id, {
          name: `${toolName}.${image.mime.split("/")[1] ?? "png"}`,
          mime: image.mime,
          bytes: base64ToBytes(image.data),
        })
    : undefined;
  const inspectPage =
    canInspect && workspace
      ? createInspectPageHook({
          backend,
          root: workspace,
          onLiveStarted: input.onLiveStarted,
          saveImage: saveImage ? (image) => saveImage(chat.id, image) : undefined,
        })
      : undefined;

  let snapshotTaken = false;
  const beforeCommand = async (command: string): Promise<void> => {
    if (!workspace || snapshotTaken) return;
    snapshotTaken = true;
    const id = newId();
    const at = stamp();
    const summary = await backend.snapshotCreate(workspace, chat.id, id);
    const ref: SnapshotRef = {
      id,
      turnId,
      root: workspace,
      at,
      command: command.trim(),
      files: summary.files,
      complete: summary.complete,
    };
    const all = [...(handle.chat.snapshots ?? []), ref];
    const dropped = all.slice(0, Math.max(0, all.length - KEPT_SNAPSHOTS));
    handle.set({ ...handle.chat, snapshots: all.slice(dropped.length) });
    for (const old of dropped) await backend.snapshotDelete(chat.id, old.id).catch(() => undefined);
  };

  const knownFiles = (input.attachments ?? [])
    .filter((a) => a.readable)
    .map((a) => ({ path: a.name, content: a.content }));

  const toolbox = (overrides: ToolboxOverrides = {}): ToolBox => {
    const { onWrite, ...rest } = overrides;
    return new ToolBox({
      backend,
      workspace,
      skills: settings.skills,
      mcpServers: settings.mcpServers,
      knowledge: docs,
      mode,
      allowCommands,
      confirm: input.confirm,
      askUser: input.askUser,
      memory: memoryHook,
      loop: loopHook,
      knownFiles,
      saveToolImage,
      inspectPage,
      beforeCommand,
      onChange: (change) => {
        if (workspace) {
          const record = { ...change, turnId, root: workspace, at: stamp() };
          handle.set({ ...handle.chat, changes: [...(handle.chat.changes ?? []), record] });
        }
        onWrite?.(change.path);
      },
      buildMcpTools: services.mcp ? mcpToolBuilder(services.mcp) : undefined,
      searchKnowledge: services.searchKnowledge,
      ...rest,
    });
  };

  const verifier = (box: ToolBox) => projectCheckVerifier(backend, features.verify, workspace, box);

  const running = chat.loop?.status === "running" ? chat.loop : undefined;
  const loopSkill = running ? settings.skills.find((s) => s.loop && s.folder === running.skill) : undefined;

  const system = (overrides: Partial<SystemPromptInput> = {}): string =>
    buildSystemPrompt({
      globalPrompt: config.systemPrompt,
      spacePrompt: space?.systemPrompt,
      spaceFiles: fitSpaceFiles(space?.attachments ?? []),
      systemPrompt: input.assistant?.systemPrompt,
      agentsFiles,
      workspace,
      mode,
      canRunCommands: allowCommands,
      canAsk: mode === "plan" && input.askUser !== undefined,
      canInspect,
      memory: memory && { ...memory, canEdit: memoryHook !== undefined },
      loop: running && loopSkill ? { skill: loopSkill.name, goal: running.goal, body: loopSkill.body } : undefined,
      ctx: { skills: settings.skills },
      ...overrides,
    });

  const params = features.params ? toApiParams(mergeParams(config.modelParams, space?.params, chat.params)) : undefined;
  const responseFormat =
    features.schema && !isTask && hasSchema(chat.schema) ? schemaResponseFormat(chat.schema) : undefined;

  return {
    docs,
    toolbox,
    verifier,
    system,
    request: {
      provider: input.provider,
      model: input.model,
      params,
      maxSteps: config.maxSteps,
      contextWindow: input.contextWindow ?? config.contextWindow ?? DEFAULT_CONTEXT_WINDOW,
    },
    responseFormat,
    loopReady: !running || loopSkill !== undefined,
  };
}

export async function executeTurn(input: TurnInput, handle: TurnHandle, prepared: PreparedTurn): Promise<void> {
  const { services } = input;
  const sources =
    services.searchKnowledge && prepared.docs.length > 0
      ? services.searchKnowledge(prepared.docs, input.text, TURN_SOURCES)
      : [];
  const toolbox = prepared.toolbox();
  await (services.runTurn ?? runTurn)({
    http: services.backend,
    provider: prepared.request.provider,
    model: prepared.request.model,
    params: prepared.request.params,
    maxSteps: prepared.request.maxSteps,
    contextWindow: prepared.request.contextWindow,
    responseFormat: prepared.responseFormat,
    system: prepared.system(),
    history: handle.chat.messages,
    toolbox,
    verify: prepared.verifier(toolbox),
    sources,
    summary: handle.chat.summary,
    signal: input.signal,
    loadImages: services.loadImages,
    onUpdate: (list) => handle.set({ ...handle.chat, messages: list, updatedAt: Date.now() }),
  });
}

/** The store's save of the chat, or the caller's. */
export function turnSave(input: TurnInput): (chat: ChatRecord) => Promise<void> {
  return input.save ?? ((chat) => saveChat(input.services.backend, chat));
}

export async function runChatTurn(input: TurnInput): Promise<ChatRecord> {
  const handle = appendUserMessage(input);
  const prepared = await prepareTurn(input, handle, true);
  await executeTurn(input, handle, prepared);
  return input.services.runLoop ? input.services.runLoop(input, handle.chat) : handle.chat;
}
