// Workspaces: created, changed and deleted; deleting one takes its chats out of it.
import { loadChat, loadChatIndex, saveChat } from "../../storage/chats";
import { newId } from "../../storage/dataJson";
import type { WorkspaceRecord } from "../../storage/records";
import { saveSpaces } from "../../storage/spaces";
import type { ControllerContext } from "./controllerContext";
import type { AppActions } from "./types";

export type SpaceActions = Pick<AppActions, "createSpace" | "saveSpace" | "deleteSpace">;

export function createSpaceActions(
  { backend, store, get, clock, runs }: ControllerContext,
  reloadChats: () => Promise<void>,
): SpaceActions {
  function writeSpaces(spaces: WorkspaceRecord[]): void {
    store.set({ spaces });
    saveSpaces(backend, spaces).catch(() => undefined);
  }

  function createSpace(name: string): WorkspaceRecord {
    const now = clock.now();
    const space: WorkspaceRecord = { id: newId(), name, createdAt: now, updatedAt: now };
    writeSpaces([...get().spaces, space]);
    return space;
  }

  function saveSpace(patch: Partial<WorkspaceRecord> & { id: string }): void {
    const now = clock.now();
    writeSpaces(get().spaces.map((s) => (s.id === patch.id ? { ...s, ...patch, updatedAt: now } : s)));
  }

  async function deleteSpace(id: string): Promise<void> {
    const members = (await loadChatIndex(backend)).filter((c) => c.spaceId === id);
    for (const summary of members) {
      const chat = await loadChat(backend, summary.id).catch(() => null);
      if (!chat) continue;
      const { spaceId: _, ...rest } = chat;
      runs.amend(chat.id, { spaceId: undefined });
      await saveChat(backend, rest);
    }
    const current = get().current;
    if (current.spaceId === id) {
      const { spaceId: _, ...rest } = current;
      store.set({ current: rest });
    }
    writeSpaces(get().spaces.filter((s) => s.id !== id));
    if (get().spacePanel === id) store.set({ spacePanel: null });
    await reloadChats();
  }

  return { createSpace, saveSpace, deleteSpace };
}
