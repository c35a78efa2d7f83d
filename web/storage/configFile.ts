// Loading and saving config.json. Saving never destroys a file the user was editing: an old
// file that does not validate is copied aside, byte for byte, before it is replaced.
import { defaultConfig, type AppConfig, type McpServerEntry } from "./config";
import { readDataText, toJsonText, type DataStore } from "./dataJson";
import { errorMessage } from "../backend/errors";
import { messages } from "../texts/index";
import { validateConfig, type ConfigCheck } from "./validateConfig";
import { enqueueWrite } from "./writeQueue";
import { checkRecordSize, RECORD_BOUNDS } from "./recordBounds";

export const CONFIG_FILE = "config.json";
const NOT_FOUND = "File non trovato: ";

/**
 * The settings as config.json holds them, checked key by key. A missing file is written with
 * the defaults, and a legacy one in the current form; a data folder that cannot be written (a
 * read-only one) opens with them all the same, as it does when the file is there.
 */
export async function loadConfig(store: DataStore): Promise<ConfigCheck> {
  const text = await readDataText(store, CONFIG_FILE);
  if (text === null) {
    const config = defaultConfig();
    await writeConfig(store, config).catch(() => undefined);
    return { config, errors: [] };
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (err) {
    return { config: defaultConfig(), errors: [`config.json non è JSON valido: ${String(err)}`] };
  }
  const checked = validateConfig(parsed);
  const legacy =
    typeof parsed === "object" &&
    parsed !== null &&
    !Array.isArray(parsed) &&
    "provider" in parsed &&
    !("providers" in parsed);
  if (legacy && checked.errors.length === 0) await writeConfig(store, checked.config).catch(() => undefined);
  return checked;
}

function isValidConfigText(text: string): boolean {
  try {
    return validateConfig(JSON.parse(text)).errors.length === 0;
  } catch {
    return false;
  }
}

/** The current file's bytes (or text in the browser preview), or null when it is missing. */
async function currentFile(store: DataStore): Promise<{ text: string | null; bytes?: Uint8Array } | null> {
  if (!store.desktop) {
    const text = await store.read(null, CONFIG_FILE);
    return text === null ? null : { text };
  }
  let bytes: Uint8Array;
  try {
    bytes = await store.readBytes(null, CONFIG_FILE);
  } catch (err) {
    if (errorMessage(err).startsWith(NOT_FOUND)) return null;
    throw err;
  }
  try {
    return { text: new TextDecoder("utf-8", { fatal: true }).decode(bytes), bytes };
  } catch {
    return { text: null, bytes };
  }
}

/** Saves the settings through the write queue, backing up an invalid old file first. */
export function writeConfig(store: DataStore, config: AppConfig): Promise<void> {
  return enqueueWrite(async () => {
    const text = toJsonText(config);
    checkRecordSize(CONFIG_FILE, new TextEncoder().encode(text).length, RECORD_BOUNDS.record);
    const old = await currentFile(store);
    const invalid = old !== null && (old.text === null || (old.text.trim() !== "" && !isValidConfigText(old.text)));
    if (old && invalid) {
      const backup = `config.backup-${Date.now()}.json`;
      if (old.bytes) await store.writeBytes(backup, old.bytes);
      else await store.write(null, backup, old.text ?? "");
    }
    await store.write(null, CONFIG_FILE, text);
  });
}

/** The MCP editor's text (the content of `mcpServers`) as checked servers, or one error text. */
export function parseMcpJson(text: string): { servers: Record<string, McpServerEntry> } | { error: string } {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text.trim() || "{}");
  } catch (err) {
    return { error: `${messages.settings.mcpInvalid}: ${(err as Error).message}` };
  }
  const { config, errors } = validateConfig({ mcpServers: parsed });
  return errors.length > 0 ? { error: errors.join(" ") } : { servers: config.mcpServers };
}
