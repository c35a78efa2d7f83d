// Everything a chat turn needs before its loop runs: the chat's effective settings under the
// features that are on, AGENTS.md, knowledge, MCP servers and memory read, the hooks through
// which tools change the chat record, and the toolbox, system prompt and request built from them.
import { base64ToBytes } from "../backend/base64";
import type { AgentsFile, BackendFacade } from "../backend/types";
import { DEFAULT_CONTEXT_WINDOW, featureFlags } from "../storage/config";
import { newId } from "../storage/dataJson";
import { saveChat } from "../storage/chats";
import { messages } from "../texts/index";
import { mergeParams, toApiParams } from "../storage/modelParams";
import type { ChatRecord, SnapshotRef, WorkspaceRecord } from "../storage/records";
import { createInspectPageHook } from "../tools/inspectPage";
import { mcpToolBuilder } from "../tools/mcpTools";
import { appendMemoryChange, createMemoryHook, readTurnMemory } from "../tools/memory";
import type { KnowledgeSearch } from "../tools/knowledgeIndex";
import { filterEnabledSkills, fitSkills, SKILLS_SECTION_LIMIT } from "../tools/skills";
import { promptRoom } from "../engine/contextBudget";
import { buildSystemPrompt, type SystemPromptInput } from "../engine/systemPrompt";
import { ToolBox, type ToolBoxOptions } from "../tools/toolbox";
import { detectProjectChecks, verificationNudge } from "../tools/verification";
import { hasSchema, schemaResponseFormat } from "./answerSchema";
import { resolveChatSettings } from "./chatSettings";
import type { ChatSettings, PreparedTurn, ToolboxOverrides, TurnHandle, TurnInput } from "./turnTypes";

export { resolveChatSettings };

export const SPACE_FILES_LIMIT = 200_000;
export const KEPT_SNAPSHOTS = 10;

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

/** Workspace files in order while 200,000 characters last; the one that crosses is cut. */
export function fitSpaceFiles(
  files: readonly { path: string; content: string }[],
): { path: string; content: string }[] {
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

/** The store's save of the chat, or the caller's. */
export function turnSave(input: TurnInput): (chat: ChatRecord) => Promise<void> {
  return input.save ?? ((chat) => saveChat(input.services.backend, chat));
}

/** A clock that never gives the same millisecond twice, so records of one turn keep their order. */
function turnClock(): () => number {
  let last = 0;
  return () => (last = Math.max(Date.now(), last + 1));
}

/** The turn's settings once worked out: what every part of the preparation reads. */
interface TurnScope {
  readonly input: TurnInput;
  readonly handle: TurnHandle;
  readonly backend: BackendFacade;
  readonly features: ReturnType<typeof featureFlags>;
  readonly space: WorkspaceRecord | undefined;
  readonly settings: ChatSettings;
  readonly workspace: string | undefined;
  readonly isTask: boolean;
  readonly mode: "plan" | "build";
  readonly allowCommands: boolean;
  readonly canInspect: boolean;
  readonly memoryOn: boolean;
}

function turnScope(input: TurnInput, handle: TurnHandle): TurnScope {
  const { services, config, chat } = input;
  const backend = services.backend;
  const features = featureFlags(config);
  const space = features.spaces ? input.space : undefined;
  const available = features.skills ? filterEnabledSkills(input.skills, config) : [];
  const settings = resolveChatSettings(chat, input.assistant, available, features.mcp ? input.mcpNames : [], space);
  return {
    input,
    handle,
    backend,
    features,
    space,
    settings,
    workspace: settings.workspace,
    isTask: input.task !== undefined,
    allowCommands: config.allowCommands !== false && backend.desktop,
    mode: features.planMode && chat.mode === "plan" ? "plan" : "build",
    canInspect: features.goLive && backend.desktop && input.onLiveStarted !== undefined,
    memoryOn: features.memory && chat.memory !== false,
  };
}

async function readAgentsFiles({ input, backend, workspace }: TurnScope): Promise<AgentsFile[]> {
  if (!workspace) return [];
  input.onPhase?.(messages.chat.phase.agents);
  const files = await backend.findAgentsMd(workspace).catch(() => []);
  input.onAgents?.(files);
  return files;
}

/** The chat's knowledge base opened in the index: its new documents are read meanwhile. */
function openTurnKnowledge({ input, backend, features, settings }: TurnScope): Promise<KnowledgeSearch | undefined> {
  const index = input.services.knowledge;
  if (!features.knowledge || !settings.knowledgeId || !index) return Promise.resolve(undefined);
  input.onPhase?.(messages.chat.phase.knowledge);
  return index.open(backend, settings.knowledgeId).catch(() => undefined);
}

async function startMcpServers({ input, settings }: TurnScope): Promise<void> {
  if (settings.mcpServers.length > 0) input.onPhase?.(messages.chat.phase.mcp(settings.mcpServers));
  await input.services.mcp?.ensure(settings.mcpServers).catch(() => undefined);
}

/** Adds a notice to the turn's user message (after any it has). */
function addNotice(handle: TurnHandle, notice: string): void {
  handle.user = { ...handle.user, notice: handle.user.notice ? `${handle.user.notice}\n${notice}` : notice };
  handle.set({
    ...handle.chat,
    messages: handle.chat.messages.map((m) => (m.id === handle.user.id ? handle.user : m)),
  });
}

/** The memory for the system prompt; its notices go on the user's message. */
async function readMemory({
  input,
  handle,
  backend,
  workspace,
  isTask,
  memoryOn,
}: TurnScope): Promise<SystemPromptInput["memory"]> {
  if (!memoryOn) return undefined;
  input.onPhase?.(messages.chat.phase.memory);
  const read = await readTurnMemory(backend, workspace);
  if (read.notices.length > 0) addNotice(handle, read.notices.join("\n"));
  return { global: read.global, project: read.project, canEdit: !isTask };
}

/** The hooks through which the turn's tools reach the chat record and the services. */
interface TurnHooks {
  memory: ToolBoxOptions["memory"];
  loop: ToolBoxOptions["loop"];
  saveToolImage: ToolBoxOptions["saveToolImage"];
  inspectPage: ToolBoxOptions["inspectPage"];
  beforeCommand: NonNullable<ToolBoxOptions["beforeCommand"]>;
  onChange: (change: Parameters<NonNullable<ToolBoxOptions["onChange"]>>[0]) => void;
}

/** Before the turn's first command, a snapshot of the workspace; the oldest beyond ten are deleted. */
function snapshotBeforeCommand(scope: TurnScope, stamp: () => number): TurnHooks["beforeCommand"] {
  const { handle, backend, workspace } = scope;
  const chatId = scope.input.chat.id;
  const turnId = handle.user.id;
  let snapshotTaken = false;
  return async (command: string): Promise<void> => {
    if (!workspace || snapshotTaken) return;
    snapshotTaken = true;
    const id = newId();
    const at = stamp();
    const summary = await backend.snapshotCreate(workspace, chatId, id);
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
    for (const old of dropped) await backend.snapshotDelete(chatId, old.id).catch(() => undefined);
  };
}

function turnHooks(scope: TurnScope, loopCapable: boolean): TurnHooks {
  const { input, handle, backend, settings, workspace, isTask, mode } = scope;
  const { services, config, chat } = input;
  const turnId = handle.user.id;
  const stamp = turnClock();
  const memory =
    scope.memoryOn && !isTask
      ? createMemoryHook({
          backend,
          workspace,
          turnId,
          askFirst: config.memoryConfirm === true || mode === "plan",
          confirm: input.confirm,
          onChange: (change) => handle.set(appendMemoryChange(handle.chat, change)),
        })
      : undefined;
  const loop =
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
    scope.canInspect && workspace
      ? createInspectPageHook({
          backend,
          root: workspace,
          onLiveStarted: input.onLiveStarted,
          saveImage: saveImage ? (image) => saveImage(chat.id, image) : undefined,
        })
      : undefined;
  return {
    memory,
    loop,
    saveToolImage,
    inspectPage,
    beforeCommand: snapshotBeforeCommand(scope, stamp),
    // Every file change of the turn is recorded on the chat, for undo.
    onChange: (change) => {
      if (!workspace) return;
      const record = { ...change, turnId, root: workspace, at: stamp() };
      handle.set({ ...handle.chat, changes: [...(handle.chat.changes ?? []), record] });
    },
  };
}

function toolboxFactory(
  scope: TurnScope,
  knowledge: KnowledgeSearch | undefined,
  hooks: TurnHooks,
): PreparedTurn["toolbox"] {
  const { input, backend, settings, workspace, mode, allowCommands } = scope;
  const services = input.services;
  const knownFiles = (input.attachments ?? [])
    .filter((a) => a.readable)
    .map((a) => ({ path: a.name, content: a.content }));
  return (overrides: ToolboxOverrides = {}): ToolBox => {
    const { onWrite, ...rest } = overrides;
    return new ToolBox({
      backend,
      workspace,
      skills: settings.skills,
      mcpServers: settings.mcpServers,
      knowledge,
      mode,
      allowCommands,
      confirm: input.confirm,
      askUser: input.askUser,
      memory: hooks.memory,
      loop: hooks.loop,
      knownFiles,
      saveToolImage: hooks.saveToolImage,
      inspectPage: hooks.inspectPage,
      beforeCommand: hooks.beforeCommand,
      beforeRun: input.beforeTool,
      onChange: (change) => {
        hooks.onChange(change);
        onWrite?.(change.path);
      },
      buildMcpTools: services.mcp ? mcpToolBuilder(services.mcp) : undefined,
      ...rest,
    });
  };
}

/** The chat's running loop and its skill, when the chat has one. */
function runningLoop({ input, settings }: TurnScope) {
  const running = input.chat.loop?.status === "running" ? input.chat.loop : undefined;
  const skill = running ? settings.skills.find((s) => s.loop && s.folder === running.skill) : undefined;
  return { running, skill };
}

/** Names of left-out skills a notice shows; the rest are counted. */
const NOTICE_SKILLS = 10;

/**
 * The system prompt of the turn, overrides replacing any input. Its skills section is fitted
 * like the rest of the request: at most SKILLS_SECTION_LIMIT characters, and no more than the
 * window's budget leaves after the rest of the prompt and the tool definitions. The skills it
 * has no room for are named in a notice on the user's message; the toolbox still has them.
 */
function systemPromptOf(
  scope: TurnScope,
  agentsFiles: AgentsFile[],
  memory: SystemPromptInput["memory"],
  hooks: TurnHooks,
  loop: ReturnType<typeof runningLoop>,
  definitions: Parameters<typeof promptRoom>[2],
  window: number,
): PreparedTurn["system"] {
  const { input, space, settings, workspace, mode, allowCommands, canInspect } = scope;
  const { running, skill } = loop;
  const base: SystemPromptInput = {
    globalPrompt: input.config.systemPrompt,
    spacePrompt: space?.systemPrompt,
    spaceFiles: fitSpaceFiles(space?.attachments ?? []),
    systemPrompt: input.assistant?.systemPrompt,
    agentsFiles,
    workspace,
    mode,
    canRunCommands: allowCommands,
    canAsk: mode === "plan" && input.askUser !== undefined,
    canInspect,
    memory: memory && { ...memory, canEdit: hooks.memory !== undefined },
    loop: running && skill ? { skill: skill.name, goal: running.goal, body: skill.body } : undefined,
    ctx: { skills: [] },
  };
  let skills = settings.skills;
  if (skills.length > 0) {
    const room = promptRoom(window, buildSystemPrompt(base), definitions);
    const { listed, left } = fitSkills(skills, Math.min(SKILLS_SECTION_LIMIT, room));
    skills = listed;
    const names = left.slice(0, NOTICE_SKILLS).map((s) => s.name);
    if (left.length > 0) addNotice(scope.handle, messages.chat.skillsLeftOut(names, left.length));
  }
  return (overrides: Partial<SystemPromptInput> = {}): string =>
    buildSystemPrompt({ ...base, ctx: { skills }, ...overrides });
}

function turnRequest({ input, features, space }: TurnScope): PreparedTurn["request"] {
  const { config, chat } = input;
  return {
    provider: input.provider,
    model: input.model,
    params: features.params ? toApiParams(mergeParams(config.modelParams, space?.params, chat.params)) : undefined,
    maxSteps: config.maxSteps,
    contextWindow: input.contextWindow ?? config.contextWindow ?? DEFAULT_CONTEXT_WINDOW,
  };
}

export async function prepareTurn(input: TurnInput, handle: TurnHandle, loopCapable = false): Promise<PreparedTurn> {
  const scope = turnScope(input, handle);
  const agentsFiles = await readAgentsFiles(scope);
  // The base's new documents are read into the index while the servers start and the memory is read.
  const opening = openTurnKnowledge(scope);
  await startMcpServers(scope);
  const memory = await readMemory(scope);
  const knowledge = await opening;
  const hooks = turnHooks(scope, loopCapable);
  const loop = runningLoop(scope);
  const { features, isTask, backend, workspace } = scope;
  const toolbox = toolboxFactory(scope, knowledge, hooks);
  const request = turnRequest(scope);
  const definitions = scope.settings.skills.length > 0 ? toolbox().definitions() : [];
  return {
    knowledge,
    toolbox,
    verifier: (box) => projectCheckVerifier(backend, features.verify, workspace, box),
    system: systemPromptOf(scope, agentsFiles, memory, hooks, loop, definitions, request.contextWindow),
    request,
    responseFormat:
      features.schema && !isTask && hasSchema(input.chat.schema) ? schemaResponseFormat(input.chat.schema) : undefined,
    loopReady: !loop.running || loop.skill !== undefined,
  };
}
