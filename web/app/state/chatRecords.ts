// New chat records and the one-line text of an approval request.
import { newChatDefaults, type AppConfig } from "../../storage/config";
import { newId } from "../../storage/dataJson";
import { messages } from "../../texts/index";
import type { ChatRecord } from "../../storage/records";
import type { ApprovalRequest } from "../../tools/approvals";
import type { NewChatOptions } from "./types";

export function newChatRecord(config: AppConfig, options: NewChatOptions = {}, now = Date.now()): ChatRecord {
  const chat: ChatRecord = { id: newId(), title: "", messages: [], createdAt: now, updatedAt: now };
  if (options.assistantId !== undefined) chat.assistantId = options.assistantId;
  if (options.spaceId !== undefined) chat.spaceId = options.spaceId;
  const defaults = newChatDefaults(config);
  if (defaults.memory !== undefined) chat.memory = defaults.memory;
  if (defaults.approval !== undefined) chat.approval = defaults.approval;
  return chat;
}

/** The notification body of a waiting approval. */
export function describeRequest(request: ApprovalRequest): string {
  switch (request.kind) {
    case "write":
      return messages.notify.write(request.path);
    case "command":
      return `$ ${request.command}`;
    case "memory":
      return `Memoria: ${request.text}`;
    case "mcp":
      return messages.notify.mcp(request.server, request.tool);
  }
}
