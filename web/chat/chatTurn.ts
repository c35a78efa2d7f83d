// One chat turn from the user's message to the stored answer: the message is appended, the
// chat's effective settings worked out, everything the turn needs prepared (AGENTS.md,
// knowledge, MCP servers, memory), the hooks through which tools change the chat record
// wired, and the turn loop run with every change streamed into the chat.
import { newId } from "../storage/dataJson";
import { chatRoom } from "../storage/chatRoom";
import { RECORD_BOUNDS } from "../storage/recordBounds";
import { nextTask } from "../storage/nextTask";
import { messages } from "../texts/index";
import type { ChatRecord, UserMessage } from "../storage/records";
import { runTurn, type TurnOptions } from "../engine/turn";
import { markdownToPlainText } from "./markdownText";
import { prepareTurn } from "./turnPreparation";
import type { PreparedTurn, TurnHandle, TurnInput } from "./turnTypes";

export {
  fitSpaceFiles,
  KEPT_SNAPSHOTS,
  prepareTurn,
  projectCheckVerifier,
  resolveChatSettings,
  SPACE_FILES_LIMIT,
  turnSave,
} from "./turnPreparation";
export type { ChatSettings, PreparedTurn, ToolboxOverrides, TurnHandle, TurnInput, TurnServices } from "./turnTypes";

export const TITLE_LIMIT = 60;
export const TURN_SOURCES = 6;

function titleOf(text: string): string {
  const plain = markdownToPlainText(text);
  if (plain === "") return messages.chat.untitled;
  return plain.length > TITLE_LIMIT ? `${plain.slice(0, TITLE_LIMIT - 3)}…` : plain;
}

/** The person's new message of a turn (a loop's next turn numbered `loopTurn`). */
export function newUserMessage(
  input: Pick<TurnInput, "text" | "attachments" | "images" | "task">,
  loopTurn?: number,
): UserMessage {
  return {
    ...(loopTurn !== undefined ? { loop: loopTurn } : {}),
    id: newId(),
    role: "user",
    content: input.text,
    ...(input.attachments?.length ? { attachments: input.attachments } : {}),
    ...(input.images?.length ? { images: input.images } : {}),
    ...(input.task ? { task: input.task } : {}),
    createdAt: Date.now(),
  };
}

/** The chat with the message at its end; a chat's first message gives it its title. */
export function withUserMessage(chat: ChatRecord, user: UserMessage): ChatRecord {
  const next: ChatRecord = { ...chat, messages: [...chat.messages, user], updatedAt: Date.now() };
  if (chat.messages.length === 0 && !chat.title) next.title = titleOf(user.content);
  return next;
}

export function appendUserMessage(input: TurnInput, loopTurn?: number): TurnHandle {
  const user = input.user && loopTurn === undefined ? input.user : newUserMessage(input, loopTurn);
  const chat = withUserMessage(input.chat, user);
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

/** The chat's file as the turn starts, and the room it leaves the turn's messages. */
async function turnRoom(handle: TurnHandle): Promise<TurnOptions["recordRoom"]> {
  const left = await chatRoom(handle.chat, () => handle.chat);
  return { left, notice: messages.records.answerCut(RECORD_BOUNDS.chat / MIB) };
}

const MIB = 1024 * 1024;

export async function executeTurn(input: TurnInput, handle: TurnHandle, prepared: PreparedTurn): Promise<void> {
  const { services } = input;
  const sources = prepared.knowledge ? await prepared.knowledge.search(input.text, TURN_SOURCES) : [];
  const toolbox = prepared.toolbox();
  const system = prepared.system();
  const recordRoom = await turnRoom(handle);
  await nextTask();
  await (services.runTurn ?? runTurn)({
    http: services.backend,
    provider: prepared.request.provider,
    model: prepared.request.model,
    params: prepared.request.params,
    maxSteps: prepared.request.maxSteps,
    contextWindow: prepared.request.contextWindow,
    responseFormat: prepared.responseFormat,
    system,
    history: handle.chat.messages,
    toolbox,
    verify: prepared.verifier(toolbox),
    sources,
    summary: handle.chat.summary,
    signal: input.signal,
    loadImages: services.loadImages,
    onUpdate: (list) => handle.set({ ...handle.chat, messages: list, updatedAt: Date.now() }),
    onRequest: input.onRequest,
    recordRoom,
  });
}

export async function runChatTurn(input: TurnInput): Promise<ChatRecord> {
  const handle = appendUserMessage(input);
  // The message shown, the turn prepared and its request built are tasks of their own: the
  // first turn of a session runs much of its code for the first time, which the engine
  // compiles as it goes, and together they held the page's thread for well over 100 ms.
  await nextTask();
  const prepared = await prepareTurn(input, handle, true);
  await nextTask();
  await executeTurn(input, handle, prepared);
  return input.services.runLoop ? input.services.runLoop(input, handle.chat) : handle.chat;
}
