// The MCP client's servers, kept current by its change notifications.
import { useSyncExternalStore } from "react";
import type { McpManager, McpServerState } from "../../mcp/mcpClient";

const cache = new WeakMap<McpManager, McpServerState[]>();

/**
 * A stable snapshot: the same array while nothing changed, as the external-store hook needs.
 * The client replaces a server's state whenever it changes, so comparing the states themselves
 * is enough; their contents (a tool list may be megabytes) are never walked.
 */
function snapshotOf(mcp: McpManager): McpServerState[] {
  const list = mcp.snapshot();
  const kept = cache.get(mcp);
  if (kept && kept.length === list.length && kept.every((state, i) => state === list[i])) return kept;
  cache.set(mcp, list);
  return list;
}

export function useMcpServers(mcp: McpManager): McpServerState[] {
  return useSyncExternalStore(
    (callback) => mcp.subscribe(callback),
    () => snapshotOf(mcp),
  );
}
