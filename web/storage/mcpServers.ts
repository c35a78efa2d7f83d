// Checks of the MCP server entries of config.json: a local process (command) or a remote
// Streamable HTTP endpoint (url). A bad entry is dropped whole with one message.
import type { McpServerEntry, McpTransport } from "./config";

const TRANSPORTS: readonly string[] = ["streamable-http", "streamable_http", "streamableHttp", "http"];

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isTextMap(value: unknown): value is Record<string, string> {
  return isObject(value) && Object.values(value).every((v) => typeof v === "string");
}

function isHttpUrl(text: unknown): text is string {
  if (typeof text !== "string") return false;
  try {
    const { protocol } = new URL(text);
    return protocol === "http:" || protocol === "https:";
  } catch {
    return false;
  }
}

/** The checked entry, or the one message that drops it. */
export function checkMcpServer(name: string, entry: unknown): { server: McpServerEntry } | { error: string } {
  const path = `mcpServers.${name}`;
  if (!isObject(entry)) return { error: `«${path}» deve essere un oggetto.` };

  if ("url" in entry) {
    if ("command" in entry) return { error: `«${path}»: usa «command» oppure «url», non entrambi.` };
    if (!isHttpUrl(entry.url)) return { error: `«${path}.url» deve essere un indirizzo http o https.` };
    const transport = "transport" in entry ? entry.transport : entry.type;
    if (transport === "sse") {
      return { error: `«${path}»: il vecchio trasporto SSE non è supportato, serve Streamable HTTP.` };
    }
    if (transport !== undefined && !TRANSPORTS.includes(transport as string)) {
      return { error: `«${path}.transport» non è supportato: usa "streamable-http".` };
    }
    if ("headers" in entry && !isTextMap(entry.headers)) {
      return { error: `«${path}.headers» deve essere un oggetto di testi.` };
    }
    return {
      server: {
        url: entry.url,
        transport: transport as McpTransport | undefined,
        headers: entry.headers as Record<string, string> | undefined,
        disabled: entry.disabled === true ? true : undefined,
      },
    };
  }

  if (typeof entry.command !== "string" || entry.command.trim() === "") {
    return { error: `«${path}» deve avere «command» oppure «url».` };
  }
  if ("args" in entry && !(Array.isArray(entry.args) && entry.args.every((a) => typeof a === "string"))) {
    return { error: `«${path}.args» deve essere un elenco di testi.` };
  }
  if ("env" in entry && !isTextMap(entry.env)) {
    return { error: `«${path}.env» deve essere un oggetto di testi.` };
  }
  return {
    server: {
      command: entry.command,
      args: entry.args as string[] | undefined,
      env: entry.env as Record<string, string> | undefined,
      cwd: typeof entry.cwd === "string" ? entry.cwd : undefined,
      disabled: entry.disabled === true ? true : undefined,
    },
  };
}
