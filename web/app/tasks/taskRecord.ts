// The scheduled task as stored in tasks/<id>.json. Optional keys are absent when unset.
import type { ModelRef } from "../../storage/records";

export type RepeatKind = "none" | "minutes" | "hours" | "days" | "weeks";

export interface ScheduledTask {
  id: string;
  /** Trimmed, never empty. */
  name: string;
  /** The user message of every run, kept as typed. */
  prompt: string;
  startAt: number;
  repeat: RepeatKind;
  /** At least 1: the step in units of `repeat`. */
  every: number;
  /** No run after it; absent when `repeat` is "none". */
  endAt?: number;
  enabled: boolean;
  chatId: string;
  /** MCP servers whose tools the task may use; empty: none. */
  mcpServers: string[];
  /** Skill folders offered to the task; empty: none. */
  skills: string[];
  knowledgeId?: string;
  workspace?: string;
  model?: ModelRef;
  createdAt: number;
  updatedAt: number;
  /** Absent: no further run. */
  nextRunAt?: number;
  /** End of the last run. */
  lastRunAt?: number;
  /** Absent after a successful run. */
  lastError?: string;
}
