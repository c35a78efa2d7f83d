// What a chat turn is given and what its preparation hands to the turn loop.
import type { AgentsFile, BackendFacade } from "../backend/types";
import type { AppConfig, ProviderConfig } from "../storage/config";
import type {
  AssistantRecord,
  Attachment,
  ChatRecord,
  ImageRef,
  UserMessage,
  WorkspaceRecord,
} from "../storage/records";
import type { ConfirmFn } from "../tools/approvals";
import type { KnowledgeIndex, KnowledgeSearch } from "../tools/knowledgeIndex";
import type { McpManager } from "../mcp/mcpClient";
import type { JsonSchemaFormat } from "../provider/providerTypes";
import type { SystemPromptInput } from "../engine/systemPrompt";
import type { LoopHook, SkillInfo, ToolBox, ToolBoxOptions, UserQuestion } from "../tools/toolbox";
import type { runTurn, TurnOptions } from "../engine/turn";

/** The services a turn reaches beyond the facade; the application provides them. */
export interface TurnServices {
  backend: BackendFacade;
  /** Resolves once the page has drawn what waits; the turn's saves wait for it (a later task by default). */
  painted?: () => Promise<void>;
  mcp?: Pick<McpManager, "ensure" | "ready" | "call">;
  /** The knowledge bases as turns search them. */
  knowledge?: Pick<KnowledgeIndex, "open">;
  /** Prepares an image and stores it among the chat's images. */
  saveImage?: (chatId: string, image: { name: string; mime: string; bytes: Uint8Array }) => Promise<ImageRef>;
  loadImages?: TurnOptions["loadImages"];
  /** The agentic-loop tools of a turn whose chat has a cyclic skill; `save` stores the chat as the turn does. */
  loopHook?: (handle: TurnHandle, skills: SkillInfo[], save?: (chat: ChatRecord) => Promise<void>) => LoopHook;
  /** Goes on with a loop the turn started; gives the final chat. */
  runLoop?: (input: TurnInput, chat: ChatRecord) => Promise<ChatRecord>;
  /** Goes on with the input chat's paused or interrupted loop; gives the final chat. */
  resumeLoop?: (input: TurnInput) => Promise<ChatRecord>;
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
  /** Each time a request to the model is about to go out. */
  onRequest?: () => void;
  /** Before each tool runs: resolves once the person's message is stored, rejects when it cannot be. */
  beforeTool?: () => Promise<void>;
  onAgents?: (files: AgentsFile[]) => void;
  onPhase?: (text: string) => void;
  onLiveStarted?: (root: string, port: number) => void;
  contextWindow?: number;
  save?: (chat: ChatRecord) => Promise<void>;
  propose?: unknown;
  /** The person's message when it was made (and stored) before the turn: appended as it is. */
  user?: UserMessage;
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
  /** The chat's knowledge base, when it has one. */
  knowledge?: KnowledgeSearch;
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
