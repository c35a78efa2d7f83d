// What the MCP servers page computes: the editor's text and check, and a server card's look.
import type { McpServerEntry } from "../../storage/config";
import { parseMcpJson } from "../../storage/configFile";
import { messages } from "../../texts/index";
import type { McpServerState, McpStatus } from "../../mcp/mcpClient";

/** The saved map as the editor shows it. */
export function mcpEditorText(servers: Record<string, McpServerEntry>): string {
  return JSON.stringify(servers, null, 2);
}

export type McpEditorCheck =
  | { state: "blank" }
  | { state: "valid"; servers: Record<string, McpServerEntry> }
  | { state: "invalid"; error: string };

export function checkMcpText(text: string): McpEditorCheck {
  if (text.trim() === "") return { state: "blank" };
  const parsed = parseMcpJson(text);
  return "error" in parsed ? { state: "invalid", error: parsed.error } : { state: "valid", servers: parsed.servers };
}

/** The map "Salva" stores: the parsed one, or an empty map for a blank text; null while invalid. */
export function mcpServersToSave(check: McpEditorCheck): Record<string, McpServerEntry> | null {
  if (check.state === "invalid") return null;
  return check.state === "valid" ? check.servers : {};
}

export interface McpCardView {
  dot: McpStatus;
  label: string;
  /** The start button: none while disabled or starting. */
  action: "start" | "restart" | null;
}

export function mcpCardView(server: McpServerState): McpCardView {
  const status = messages.settings.status;
  if (server.disabled) return { dot: "stopped", label: status.disabled, action: null };
  const action = server.status === "starting" ? null : server.status === "stopped" ? "start" : "restart";
  return { dot: server.status, label: status[server.status], action };
}
