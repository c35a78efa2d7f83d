// The MCP client's servers, kept current by its change notifications.
import { useSyncExternalStore } from "react";
import type { McpManager, McpServerState } from "../../mcp/mcpClient";

const cache = new WeakMap<McpManager, { key: string; list: McpServerState[] }>();

/** A stable snapshot: the same array while nothing changed, as the external-store hook needs. */
function snapshotOf(mcp: McpManager): McpServerState[] {
  const list = mcp.snapshot();
  const key = JSON.stringify(list);
  const kept = cache.get(mcp);
  if (kept && kept.key === key) return kept.list;
  cache.set(mcp, { key, list });
  return list;
}

export function useMcpServers(mcp: McpManager): McpServerState[] {
  return useSyncExternalStore(
    (callback) => mcp.subscribe(callback),
    () => snapshotOf(mcp),
  );
}
