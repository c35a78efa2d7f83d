// The chat list split into its workspace groups and the free chats, in one pass over the list.
import type { ChatSummary, WorkspaceRecord } from "../../storage/records";

export interface ChatGroups {
  /** The chats of each existing workspace, in list order; every workspace has an entry. */
  bySpace: ReadonlyMap<string, readonly ChatSummary[]>;
  /** The chats that belong to no existing workspace (all of them when workspaces are off). */
  free: readonly ChatSummary[];
}

/**
 * A chat belongs to a workspace when workspaces are on and its `spaceId` names one of
 * `spaces`; every other chat is free. Both keep the order of `chats`.
 */
export function groupChats(
  chats: readonly ChatSummary[],
  spaces: readonly WorkspaceRecord[],
  spacesOn: boolean,
): ChatGroups {
  if (!spacesOn) return { bySpace: new Map(), free: chats };
  const bySpace = new Map<string, ChatSummary[]>(spaces.map((s) => [s.id, []]));
  const free: ChatSummary[] = [];
  for (const chat of chats) {
    const group = chat.spaceId === undefined ? undefined : bySpace.get(chat.spaceId);
    if (group) group.push(chat);
    else free.push(chat);
  }
  return { bySpace, free };
}

/** Whether the chat sits in one of the groups (dragging it out of there shows the free area's hint). */
export function inGroup(groups: ChatGroups, chat: ChatSummary): boolean {
  return chat.spaceId !== undefined && groups.bySpace.has(chat.spaceId);
}
