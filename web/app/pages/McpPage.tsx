// The MCP servers page: the servers of the MCP client with their state, and the JSON editor
// of the `mcpServers` map.
import { useEffect, useState } from "react";
import { messages } from "../../texts/index";
import { setMcpServerEnabled, type McpManager, type McpServerState } from "../../mcp/mcpClient";

import { errorMessage } from "../../backend/errors";
import { Icon, PageTitle } from "../layout/icons";
import { CodeEditor } from "../markdown";
import { useApp, useAppController } from "../state";
import { Switch } from "../workspace/Switch";
import { useMcpServers } from "../workspace/useMcpServers";
import { FormError } from "./FormError";
import { checkMcpText, mcpCardView, mcpEditorText, mcpServersToSave } from "./mcpEditor";
import { useSavedFlag } from "./useSaved";
import "./pages.css";

const s = messages.settings;
const t = messages.mcpPage;

export function McpPage() {
  const app = useApp();
  const controller = useAppController();
  const servers = useMcpServers(controller.mcp);
  const savedMap = app.config.mcpServers;
  const [text, setText] = useState(() => mcpEditorText(savedMap));
  const [error, setError] = useState("");
  const [saved, markSaved, clearSaved] = useSavedFlag();
  // The editor starts again from the saved map whenever that changes.
  useEffect(() => setText(mcpEditorText(savedMap)), [savedMap]);

  const check = checkMcpText(text);
  const save = async () => {
    const map = mcpServersToSave(check);
    if (map === null) return;
    try {
      await app.saveConfig({ ...app.config, mcpServers: map });
      setError("");
      markSaved();
    } catch (err) {
      setError(errorMessage(err));
    }
  };
  const toggle = async (name: string, on: boolean) => {
    try {
      await app.saveConfig({ ...app.config, mcpServers: setMcpServerEnabled(app.config.mcpServers, name, on) });
    } catch (err) {
      setError(errorMessage(err));
    }
  };

  return (
    <div className="page manage-page">
      <PageTitle icon="server" title={messages.nav.mcp} />
      {!app.desktop && <p className="warning">{t.desktopOnly}</p>}
      <h2>{t.servers}</h2>
      {servers.length === 0 && <p className="empty">{s.mcpEmpty}</p>}
      {servers.map((server) => (
        <McpServerCard
          key={server.name}
          server={server}
          mcp={controller.mcp}
          onToggle={(on) => void toggle(server.name, on)}
        />
      ))}
      <h2>{t.config}</h2>
      <p className="hint">{s.mcpIntro}</p>
      <CodeEditor
        value={text}
        lang="json"
        rows={14}
        foldable
        invalid={check.state === "invalid"}
        onChange={(next) => {
          setText(next);
          clearSaved();
        }}
      />
      {check.state === "invalid" && <p className="error">{check.error}</p>}
      {check.state === "valid" && <p className="success">{t.valid}</p>}
      <FormError error={error} />
      <div className="actions">
        <button type="button" className="primary" disabled={check.state === "invalid"} onClick={() => void save()}>
          {saved ? messages.common.saved : messages.common.save}
        </button>
      </div>
    </div>
  );
}

function McpServerCard({
  server,
  mcp,
  onToggle,
}: {
  server: McpServerState;
  mcp: McpManager;
  onToggle: (on: boolean) => void;
}) {
  const [tools, setTools] = useState(false);
  const [log, setLog] = useState(false);
  const view = mcpCardView(server);
  const ready = server.status === "ready" && !server.disabled;
  return (
    <div className="card static">
      <div className="card-row">
        <span className={`status-dot status-${view.dot}`} role="img" aria-label={view.label} title={view.label} />
        <strong className="grow">{server.name}</strong>
        {ready &&
          (server.tools.length > 0 ? (
            <button type="button" className="link" aria-expanded={tools} onClick={() => setTools(!tools)}>
              {s.tools(server.tools.length)} {tools ? "▾" : "▸"}
            </button>
          ) : (
            <span className="muted">· {s.tools(0)}</span>
          ))}
        {server.stderr.length > 0 && (
          <button type="button" className="link" aria-expanded={log} onClick={() => setLog(!log)}>
            {s.log}
          </button>
        )}
        {view.action && (
          <button type="button" className="small" onClick={() => void mcp.start(server.name).catch(() => undefined)}>
            <Icon name={view.action === "start" ? "play" : "refresh"} size={14} />{" "}
            {view.action === "start" ? s.start : s.restart}
          </button>
        )}
        <Switch
          checked={!server.disabled}
          label={t.toggle(server.name)}
          title={server.disabled ? t.enable : t.disable}
          onChange={onToggle}
        />
      </div>
      {tools && ready && <p className="muted">{server.tools.map((tool) => tool.name).join(", ")}</p>}
      {log && <pre className="code-block">{server.stderr.join("\n")}</pre>}
      {server.error && <p className="error">{server.error}</p>}
    </div>
  );
}
