// Go Live: the local preview servers by folder, started, noted and stopped.
import type { ControllerContext } from "./controllerContext";
import type { AppActions } from "./types";

export type LiveActions = Pick<AppActions, "goLive" | "noteLive" | "stopLive">;

export function createLiveActions({ backend, store, get }: ControllerContext): LiveActions {
  async function goLive(root: string): Promise<number> {
    const port = await backend.liveStart(root);
    noteLive(root, port);
    await backend.openUrl(`http://127.0.0.1:${port}/`);
    return port;
  }

  function noteLive(root: string, port: number): void {
    if (get().liveServers[root] !== port) store.set((s) => ({ liveServers: { ...s.liveServers, [root]: port } }));
  }

  async function stopLive(root: string): Promise<void> {
    await backend.liveStop(root);
    const next = { ...get().liveServers };
    delete next[root];
    store.set({ liveServers: next });
  }

  return { goLive, noteLive, stopLive };
}
