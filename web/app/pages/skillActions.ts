// The Skills page's actions: install from a chosen folder, delete (with the skill's entry of
// `disabledSkills`), switch on and off.
import type { BackendFacade } from "../../backend/types";
import type { AppConfig } from "../../storage/config";
import { messages } from "../../texts/index";
import { deleteSkill, parseSkill, skillProblem, toggleDisabledSkill } from "../../tools/skills";

/**
 * The folder picked and installed; null when the picker was cancelled. Answers the success
 * line. A skill whose name or description is over its limit is refused before it is copied.
 */
export async function installSkillFromFolder(
  backend: Pick<BackendFacade, "pickFolder" | "installSkill" | "read">,
): Promise<string | null> {
  const folder = await backend.pickFolder(messages.skills.pick);
  if (!folder) return null;
  // A SKILL.md that cannot be read here is the install's to report.
  const text = await backend.read(folder, "SKILL.md").catch(() => null);
  const folderName = folder.replace(/\/+$/, "").split("/").pop() ?? folder;
  const problem = text === null ? null : skillProblem(parseSkill(text, folderName));
  if (problem) throw new Error(problem);
  const name = await backend.installSkill(folder);
  return messages.skills.installed(name);
}

/** The config with the skill switched on or off; `disabledSkills` goes away when empty. */
export function configWithSkill(config: AppConfig, folder: string, enabled: boolean): AppConfig {
  const next = { ...config };
  const disabled = toggleDisabledSkill(config.disabledSkills, folder, enabled);
  if (disabled) next.disabledSkills = disabled;
  else delete next.disabledSkills;
  return next;
}

/** Removes the skill's folder, then its entry of `disabledSkills` when it had one. */
export async function removeSkill(
  backend: Pick<BackendFacade, "remove">,
  config: AppConfig,
  saveConfig: (config: AppConfig) => Promise<void>,
  folder: string,
): Promise<void> {
  await deleteSkill(backend, folder);
  if (config.disabledSkills?.includes(folder)) await saveConfig(configWithSkill(config, folder, true));
}
