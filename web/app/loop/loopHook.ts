// The tools' side of an agentic loop: loop_start sets the chat's loop going with a cyclic
// skill, loop_finish closes it. Both change the chat through the turn's handle, so the
// runner sees the new state as soon as the turn ends.
import { DEFAULT_MAX_LOOP_TURNS } from "../../storage/config";
import type { ChatRecord } from "../../storage/records";
import type { LoopHook, SkillInfo } from "../../tools/toolbox";

export const LOOP_ALREADY_RUNNING = "Un loop è già attivo in questa chat.";
export const LOOP_STARTED = "Loop avviato: quando questa risposta finisce, Pelmora ti rilancia.";
export const NO_LOOP_RUNNING = "Nessun loop attivo.";
export const loopClosed = (summary: string) => `Loop chiuso: ${summary}`;
export const cyclicSkillMissing = (name: string, available: string[]) =>
  `Skill ciclica non trovata: ${name}. Disponibili: ${available.join(", ")}`;

/** The part of a turn handle the hook works through. */
export interface LoopChatAccess {
  readonly chat: ChatRecord;
  set(chat: ChatRecord): void;
}

export interface LoopHookOptions {
  handle: LoopChatAccess;
  /** The chat's skills (after its settings are applied). */
  skills: readonly SkillInfo[];
  /** `maxLoopTurns` of the settings. */
  maxLoopTurns?: number;
  save(chat: ChatRecord): Promise<void>;
}

export function cyclicSkills(skills: readonly SkillInfo[]): SkillInfo[] {
  return skills.filter((skill) => skill.loop === true);
}

/** The cyclic skill of the chat's running loop; undefined when none runs or the skill is gone. */
export function runningLoopSkill(chat: ChatRecord, skills: readonly SkillInfo[]): SkillInfo | undefined {
  if (chat.loop?.status !== "running") return undefined;
  return cyclicSkills(skills).find((skill) => skill.folder === chat.loop?.skill);
}

/** False when a loop runs whose skill the chat no longer has. */
export function isLoopReady(chat: ChatRecord, skills: readonly SkillInfo[]): boolean {
  return chat.loop?.status !== "running" || runningLoopSkill(chat, skills) !== undefined;
}

export function createLoopHook(options: LoopHookOptions): LoopHook {
  const { handle } = options;
  return {
    start(name, goal) {
      if (handle.chat.loop?.status === "running") return LOOP_ALREADY_RUNNING;
      const cyclic = cyclicSkills(options.skills);
      const skill = cyclic.find((s) => s.name === name || s.folder === name);
      if (!skill)
        throw new Error(
          cyclicSkillMissing(
            name,
            cyclic.map((s) => s.name),
          ),
        );
      const chat: ChatRecord = {
        ...handle.chat,
        loop: {
          skill: skill.folder,
          goal: goal.trim(),
          turns: 1,
          limit: options.maxLoopTurns ?? DEFAULT_MAX_LOOP_TURNS,
          status: "running",
        },
      };
      handle.set(chat);
      // The loop state is saved again between turns; a failure here loses nothing.
      options.save(chat).catch(() => undefined);
      return LOOP_STARTED;
    },
    finish(summary) {
      const loop = handle.chat.loop;
      if (loop?.status !== "running") return NO_LOOP_RUNNING;
      handle.set({ ...handle.chat, loop: { ...loop, status: "done" } });
      return loopClosed(summary);
    },
  };
}
