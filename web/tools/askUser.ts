// The question of the ask_user tool, read from the model's arguments: the tool asks it and the
// chat page shows it again from a stored call, without the rest of the toolbox.
import { rawParam, type ToolArgs } from "./tool";

export interface UserQuestion {
  question: string;
  options: string[];
}

export function normalizeAskUser(args: ToolArgs): UserQuestion {
  const rawQuestion = rawParam(args, "question");
  const question = typeof rawQuestion === "string" ? rawQuestion.trim() : "";
  if (question === "") throw new Error("Parametro «question» mancante");
  const rawOptions = rawParam(args, "options");
  const options: string[] = [];
  for (const item of Array.isArray(rawOptions) ? rawOptions : []) {
    const value =
      typeof item === "string"
        ? item
        : item !== null && typeof item === "object"
          ? (item as { label?: unknown }).label
          : undefined;
    if (typeof value !== "string" || value.trim() === "") continue;
    const option = value.trim();
    if (!options.includes(option)) options.push(option);
  }
  return { question, options: options.slice(0, 5) };
}
