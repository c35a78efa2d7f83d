// Installed skills: folders under skills/ in the data folder, each with a SKILL.md made of a
// short front matter and a body of instructions. The same file format serves custom commands.
import { errorMessage } from "../backend/errors";
import type { BackendFacade } from "../backend/types";
import { byItalianName } from "../storage/collation";
import type { AppConfig } from "../storage/config";
import { listFolder } from "../storage/listing";
import { messages } from "../texts/index";
import type { SkillInfo } from "./toolbox";

export type { SkillInfo } from "./toolbox";

export interface FrontMatterText {
  /** The front matter's keys with their values, cleaned of block marks and quotes. */
  fields: Record<string, string>;
  /** Everything after the front matter (the whole text when there is none), untrimmed. */
  body: string;
}

const KEY_LINE = /^([A-Za-z0-9_-]+):(.*)$/;
const BLOCK_MARK = /^[>|]-?\s*/;

function cleanValue(value: string): string {
  let v = value.trim().replace(BLOCK_MARK, "");
  if (v.length >= 2 && (v[0] === '"' || v[0] === "'") && v[v.length - 1] === v[0]) v = v.slice(1, -1);
  return v;
}

/**
 * Reads the small subset of YAML front matter skills and commands use: "key: value" lines,
 * indented continuation lines folded into the last key with one space, nothing nested.
 */
export function parseFrontMatter(raw: string): FrontMatterText {
  const text = raw.replace(/^\uFEFF/, "").replace(/\r\n?/g, "\n");
  const firstEnd = text.indexOf("\n");
  if (firstEnd < 0 || text.slice(0, firstEnd).trimEnd() !== "---") return { fields: {}, body: text };
  // Searched from the opening line's own LF, so "---\n---" is an empty front matter.
  const close = text.indexOf("\n---", firstEnd);
  if (close < 0) return { fields: {}, body: text };
  const head = close > firstEnd ? text.slice(firstEnd + 1, close) : "";
  let body = text.slice(close + 4);
  if (body.startsWith("\n")) body = body.slice(1);

  const values = new Map<string, string>();
  let last: string | undefined;
  for (const line of head.split("\n")) {
    const key = KEY_LINE.exec(line);
    if (key) {
      last = key[1];
      values.set(last, key[2].trim());
    } else if (/^\s/.test(line) && line.trim() !== "" && last !== undefined) {
      values.set(last, `${values.get(last)} ${line.trim()}`);
    }
  }
  const fields: Record<string, string> = {};
  for (const [key, value] of values) fields[key] = cleanValue(value);
  return { fields, body };
}

/** One skill from its SKILL.md text; the folder name stands in for a missing name. */
export function parseSkill(text: string, folder: string): SkillInfo {
  const { fields, body } = parseFrontMatter(text);
  const skill: SkillInfo = {
    name: fields.name ? fields.name : folder,
    description: fields.description ?? "",
    body: body.trim(),
    folder,
  };
  if (fields.loop === "true") skill.loop = true;
  return skill;
}

/**
 * The longest name and description a skill may have, in characters: every chat with skills
 * carries them in its system prompt.
 */
export const SKILL_NAME_LIMIT = 64;
export const SKILL_DESCRIPTION_LIMIT = 1024;

const characters = (text: string) => [...text].length;

/** Why the skill cannot be offered to the model (in Italian), or null when it can. */
export function skillProblem(skill: SkillInfo): string | null {
  if (characters(skill.name) > SKILL_NAME_LIMIT) return messages.skills.nameTooLong(skill.folder, SKILL_NAME_LIMIT);
  if (characters(skill.description) > SKILL_DESCRIPTION_LIMIT)
    return messages.skills.descriptionTooLong(skill.folder, SKILL_DESCRIPTION_LIMIT);
  return null;
}

export type SkillBackend = Pick<BackendFacade, "listPage" | "read" | "remove">;

/** A folder of skills/ that holds a SKILL.md no turn can use, and why (in Italian). */
export interface RefusedSkill {
  folder: string;
  name: string;
  reason: string;
}

/**
 * Every skill folder, by name: the skills turns may use, and those left out of them with the
 * reason (a name or description over its limit, a SKILL.md that cannot be read). A folder
 * without a SKILL.md is not a skill; the native side refuses one that is a link, or lies in a
 * folder that is.
 */
export async function listSkillFolders(
  backend: SkillBackend,
): Promise<{ skills: SkillInfo[]; refused: RefusedSkill[] }> {
  const entries = await listFolder(backend, null, "skills");
  const skills: SkillInfo[] = [];
  const refused: RefusedSkill[] = [];
  for (const entry of entries) {
    if (!entry.isDir) continue;
    const path = `skills/${entry.name}/SKILL.md`;
    let text: string | null;
    try {
      text = await backend.read(null, path);
    } catch (err) {
      refused.push({
        folder: entry.name,
        name: entry.name,
        reason: messages.skills.unreadable(path, errorMessage(err)),
      });
      continue;
    }
    if (text === null) continue;
    const skill = parseSkill(text, entry.name);
    const problem = skillProblem(skill);
    if (problem === null) skills.push(skill);
    else
      refused.push({ folder: entry.name, name: [...skill.name].slice(0, SKILL_NAME_LIMIT).join(""), reason: problem });
  }
  return { skills: skills.sort(byItalianName), refused: refused.sort(byItalianName) };
}

/** Every installed skill a turn may use, by name (see listSkillFolders). */
export async function listSkills(backend: SkillBackend): Promise<SkillInfo[]> {
  return (await listSkillFolders(backend)).skills;
}

export function filterEnabledSkills(
  skills: readonly SkillInfo[],
  config: Pick<AppConfig, "disabledSkills">,
): SkillInfo[] {
  const off = new Set(config.disabledSkills ?? []);
  return skills.filter((skill) => !off.has(skill.folder));
}

/** The new `disabledSkills` value; undefined means the key goes away. */
export function toggleDisabledSkill(
  disabled: readonly string[] | undefined,
  folder: string,
  enabled: boolean,
): string[] | undefined {
  const next = (disabled ?? []).filter((name) => name !== folder);
  if (!enabled) next.push(folder);
  return next.length > 0 ? next : undefined;
}

/** A folder name as listed under skills/: one plain path component. */
function isSkillFolderName(folder: string): boolean {
  return folder !== "" && folder !== "." && folder !== ".." && !/[\\/\0]/.test(folder);
}

export async function deleteSkill(backend: Pick<BackendFacade, "remove">, folder: string): Promise<void> {
  // "skills/.." would name the data folder itself.
  if (!isSkillFolderName(folder)) throw new Error(`Nome di skill non valido: ${folder}`);
  await backend.remove(null, `skills/${folder}`);
}

const SECTION_HEAD = [
  "## Skill disponibili",
  "Hai a disposizione queste skill. Quando una è utile per la richiesta, caricane le istruzioni con lo strumento `load_skill` prima di rispondere.",
  "",
].join("\n");

function skillLine(skill: SkillInfo): string {
  const loop = skill.loop ? " (ciclica: dopo averla caricata avviala con `loop_start`)" : "";
  return `- **${skill.name}**: ${skill.description || "(nessuna descrizione)"}${loop}`;
}

/** The system prompt's list of skills; empty for no skills. */
export function skillsSection(skills: readonly SkillInfo[]): string {
  if (skills.length === 0) return "";
  return [SECTION_HEAD, ...skills.map(skillLine)].join("\n");
}

/**
 * The most the skills section may take of every system prompt, in characters (about 5,000
 * tokens): each skill's name and description have their own limits, but hundreds of skills
 * would fill a model's window before the chat begins.
 */
export const SKILLS_SECTION_LIMIT = 20_000;

/**
 * The skills whose lines fit a section of at most `limit` characters, taken in list order (one
 * that does not fit is passed over for the next), and those left out. A left-out skill is still
 * the turn's: load_skill finds it by name.
 */
export function fitSkills(skills: readonly SkillInfo[], limit: number): { listed: SkillInfo[]; left: SkillInfo[] } {
  const listed: SkillInfo[] = [];
  const left: SkillInfo[] = [];
  let size = SECTION_HEAD.length;
  for (const skill of skills) {
    const line = 1 + skillLine(skill).length;
    if (size + line <= limit) {
      listed.push(skill);
      size += line;
    } else left.push(skill);
  }
  return { listed, left };
}
