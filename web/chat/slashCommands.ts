// Slash commands typed in the composer: the built-in ones act on the chat and send nothing,
// a custom one sends its expanded template, anything else that looks like a command is refused.
import type { AppConfig, Features } from "../storage/config";
import { messages } from "../texts/index";
import { rankByQuery } from "./composerTokens";
import { expandCommandTemplate, parseSlashCommand, type CustomCommand } from "./customCommands";
import { modelLabel } from "../provider/providerModels";
import type { ListedModel } from "../provider/providerTypes";

import { errorMessage } from "../backend/errors";

export type BuiltinName = keyof typeof messages.commands;

export interface BuiltinCommand {
  name: BuiltinName;
  description: string;
  builtin: true;
}

export type ChatCommand = BuiltinCommand | CustomCommand;

// Fixed order, each with the feature that must be on for it to exist.
const BUILTINS: readonly { name: BuiltinName; feature?: keyof Features }[] = [
  { name: "new" },
  { name: "plan", feature: "planMode" },
  { name: "build", feature: "planMode" },
  { name: "compact" },
  { name: "model" },
  { name: "autoapprove" },
  { name: "memory", feature: "memory" },
  { name: "multiagent", feature: "multiAgent" },
  { name: "help" },
];

/** The built-in commands shown with these features (a missing feature counts as on). */
export function builtinCommands(features: Features | undefined): BuiltinCommand[] {
  return BUILTINS.filter((entry) => !entry.feature || features?.[entry.feature] !== false).map((entry) => ({
    name: entry.name,
    description: messages.commands[entry.name],
    builtin: true as const,
  }));
}

/** The chat's command list: the shown built-ins, then the custom commands not named like one. */
export function chatCommandList(features: Features | undefined, custom: readonly CustomCommand[]): ChatCommand[] {
  const builtins = builtinCommands(features);
  const taken = new Set<string>(builtins.map((command) => command.name));
  return [...builtins, ...custom.filter((command) => !taken.has(command.name))];
}

/** "on" true, "off" false, nothing the opposite of the current value, anything else null. */
export function parseSwitchArgument(args: string, current: boolean): boolean | null {
  const value = args.trim().toLowerCase();
  if (value === "") return !current;
  if (value === "on") return true;
  if (value === "off") return false;
  return null;
}

export type CompactOutcome = "done" | "tooShort" | "noModel";

/** What a built-in command may change; the chat page implements it. */
export interface SlashCommandHost {
  config: AppConfig;
  commands: readonly CustomCommand[];
  /** The application's model list. */
  models: readonly ListedModel[];
  /** The chat's current switches. */
  autoApprove: boolean;
  memory: boolean;
  multi: boolean;
  newChat(): void | Promise<void>;
  setMode(mode: "plan" | "build"): void | Promise<void>;
  /** Compacts now; a failure rejects with its message. */
  compact(): Promise<CompactOutcome>;
  setModel(ref: string): void | Promise<void>;
  setAutoApprove(on: boolean): void | Promise<void>;
  setMemory(on: boolean): void | Promise<void>;
  setMulti(on: boolean): void | Promise<void>;
  /** The chat page's information line. */
  info(text: string): void;
  /** The chat page's error line. */
  error(text: string): void;
}

const chatText = messages.chat;
const MODEL_MISSING = "Indica il modello, es. /model gpt-4o";

async function runSwitch(
  host: SlashCommandHost,
  name: string,
  args: string,
  current: boolean,
  apply: (on: boolean) => void | Promise<void>,
  onText: string,
  offText: string,
): Promise<void> {
  const on = parseSwitchArgument(args, current);
  if (on === null) {
    host.error(chatText.badSwitch(name));
    return;
  }
  await apply(on);
  host.info(on ? onText : offText);
}

async function runCompact(host: SlashCommandHost): Promise<void> {
  let outcome: CompactOutcome;
  try {
    outcome = await host.compact();
  } catch (err) {
    host.error(errorMessage(err));
    return;
  }
  if (outcome === "tooShort") host.info(chatText.compactTooShort);
  else if (outcome === "noModel") host.error(chatText.noModelSelected);
  else host.info(chatText.compacted);
}

// The best match of the text among the listed models becomes the chat's model.
async function runModel(args: string, host: SlashCommandHost): Promise<void> {
  if (args === "") {
    host.error(MODEL_MISSING);
    return;
  }
  const [model] = rankByQuery(host.models, args, (m) => m.id, 1);
  if (!model) {
    host.error(chatText.modelNotFound(args));
    return;
  }
  await host.setModel(model.ref);
  host.info(chatText.modelChanged(modelLabel(model.ref, host.config)));
}

function runHelp(host: SlashCommandHost): void {
  const lines = chatCommandList(host.config.features, host.commands).map(
    (command) => `/${command.name} — ${command.description || chatText.customCommand}`,
  );
  host.info(lines.join("\n"));
}

async function runBuiltin(name: BuiltinName, args: string, host: SlashCommandHost): Promise<void> {
  switch (name) {
    case "new":
      await host.newChat();
      return;
    case "plan":
      await host.setMode("plan");
      return;
    case "build":
      await host.setMode("build");
      return;
    case "compact":
      return runCompact(host);
    case "model":
      return runModel(args, host);
    case "autoapprove":
      return runSwitch(
        host,
        name,
        args,
        host.autoApprove,
        (on) => host.setAutoApprove(on),
        chatText.approvalAuto,
        chatText.approvalAsk,
      );
    case "memory":
      return runSwitch(
        host,
        name,
        args,
        host.memory,
        (on) => host.setMemory(on),
        chatText.memoryOn,
        chatText.memoryOff,
      );
    case "multiagent":
      return runSwitch(host, name, args, host.multi, (on) => host.setMulti(on), chatText.multiOn, chatText.multiOff);
    case "help":
      return runHelp(host);
  }
}

/**
 * Runs a message typed in the composer before it is sent: the text to send (the message
 * itself, or a custom command's expansion), or null when nothing is to be sent.
 */
export async function runSlashCommand(message: string, host: SlashCommandHost): Promise<string | null> {
  const parsed = parseSlashCommand(message);
  if (!parsed) return message;
  const builtin = builtinCommands(host.config.features).find((command) => command.name === parsed.name);
  if (builtin) {
    await runBuiltin(builtin.name, parsed.args, host);
    return null;
  }
  const custom = host.commands.find((command) => command.name === parsed.name);
  if (custom && custom.template.trim() !== "") return expandCommandTemplate(custom.template, parsed.args);
  host.error(chatText.unknownCommand(parsed.name));
  return null;
}
