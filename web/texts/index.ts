// The message catalogue: every text that the page shows, that the Telegram
// bot writes or that a headless run prints, keyed by screen. All texts are
// Italian; a function leaf is called with its arguments when the text is
// shown. The groups live in ./messages/, one file per family of screens.
import { assistants, knowledge, mcpPage, providers, skills, tasks } from "./pages";
import { chat, commands, context, editor, loop, rewind, schema, turn } from "./chat";
import { app, common, dialog, nav, notify, spaces } from "./shell";
import { confirm, multi } from "./agents";
import { params, settings, update } from "./settings";
import { cli } from "./cli";
import { memory } from "./memory";
import { telegram } from "./telegram";
import { limits } from "./limits";
import { records } from "./records";

export type { RewindEffectsText, Suggestion } from "./chat";
export type { RepeatUnit } from "./pages";
export type { TelegramStatusText } from "./telegram";
export type { Figure } from "./plural";

type DeepReadonly<T> = T extends (...args: never[]) => unknown
  ? T
  : T extends object
    ? { readonly [K in keyof T]: DeepReadonly<T[K]> }
    : T;

function deepFreeze<T>(value: T): DeepReadonly<T> {
  if (typeof value === "object" && value !== null && !Object.isFrozen(value)) {
    for (const child of Object.values(value)) deepFreeze(child);
    Object.freeze(value);
  }
  return value as DeepReadonly<T>;
}

const catalogue = {
  app,
  nav,
  spaces,
  memory,
  update,
  telegram,
  dialog,
  common,
  turn,
  rewind,
  chat,
  commands,
  confirm,
  multi,
  assistants,
  knowledge,
  skills,
  tasks,
  context,
  loop,
  notify,
  providers,
  mcpPage,
  settings,
  params,
  editor,
  schema,
  cli,
  limits,
  records,
};

export type MessageCatalogue = DeepReadonly<typeof catalogue>;

export const messages: MessageCatalogue = deepFreeze(catalogue);
