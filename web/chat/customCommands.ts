// Custom slash commands: Markdown files in the data folder's commands/ (every chat) and in a
// work folder's .brenvik/commands/ (that project, winning on equal names). The file name is
// the command, the body the text sent, with the typed arguments put in.
import type { BackendFacade, Root } from "../backend/types";
import { listFolder } from "../storage/listing";
import { parseFrontMatter } from "../tools/skills";

export interface CustomCommand {
  /** The file name without ".md", lower-cased. */
  name: string;
  description: string;
  template: string;
}

export const GLOBAL_COMMANDS_FOLDER = "commands";
// The project folder keeps the product's earlier name: projects carry their commands there,
// committed with their code, and other people's copies of the program read the same folder.
export const PROJECT_COMMANDS_FOLDER = ".brenvik/commands";

export type CommandBackend = Pick<BackendFacade, "listPage" | "read">;

/** The commands of one folder; a folder that cannot be listed gives none. */
export async function readCommandFolder(backend: CommandBackend, root: Root, folder: string): Promise<CustomCommand[]> {
  const entries = await listFolder(backend, root, folder).catch(() => []);
  const commands: CustomCommand[] = [];
  for (const entry of entries) {
    if (entry.isDir || !/\.md$/i.test(entry.name)) continue;
    const text = await backend.read(root, `${folder}/${entry.name}`).catch(() => null);
    if (text === null) continue;
    const { fields, body } = parseFrontMatter(text);
    commands.push({
      name: entry.name.slice(0, -3).toLowerCase(),
      description: fields.description ?? "",
      template: body,
    });
  }
  return commands;
}

/** Global then project commands, one per name (the project's wins), sorted by name. */
export async function loadCustomCommands(
  backend: CommandBackend,
  workFolder?: string | null,
): Promise<CustomCommand[]> {
  const byName = new Map<string, CustomCommand>();
  for (const command of await readCommandFolder(backend, null, GLOBAL_COMMANDS_FOLDER))
    byName.set(command.name, command);
  if (workFolder) {
    for (const command of await readCommandFolder(backend, workFolder, PROJECT_COMMANDS_FOLDER)) {
      byName.set(command.name, command);
    }
  }
  return [...byName.values()].sort((a, b) => a.name.localeCompare(b.name));
}

export function expandCommandTemplate(template: string, args: string): string {
  if (template.includes("$ARGUMENTS")) return template.split("$ARGUMENTS").join(args).trim();
  return args !== "" ? `${template.trim()}\n\n${args}` : template.trim();
}

const SLASH = /^\/([A-Za-z0-9_.-]+)(?:\s+([\s\S]*))?$/;

/** {name, args} for a message that is a slash command; null for any other message. */
export function parseSlashCommand(message: string): { name: string; args: string } | null {
  const match = SLASH.exec(message.trim());
  if (!match) return null;
  return { name: match[1].toLowerCase(), args: (match[2] ?? "").trim() };
}
