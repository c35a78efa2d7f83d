// The "@" and "/" menu of the composer: which items the word under the caret offers, and what
// a key press in the field means with or without that menu.
import type { Features } from "../../storage/config";
import { messages } from "../../texts/index";
import { composerToken, rankByQuery, type ComposerToken } from "../../chat/composerTokens";
import type { CustomCommand } from "../../chat/customCommands";
import { chatCommandList } from "../../chat/slashCommands";

export const MENU_LIMIT = 40;

export interface MenuItem {
  /** What replaces the typed word: "@" + path or "/" + name. */
  value: string;
  label: string;
  hint?: string;
  icon: "file" | "spark" | "terminal";
}

export interface ComposerMenu {
  token: ComposerToken;
  title: string;
  items: MenuItem[];
}

export interface MenuSources {
  features: Features | undefined;
  workFolder: string | undefined;
  /** The work folder's best `limit` files for a word, among those read so far (none before any). */
  offerFiles: ((query: string, limit: number) => readonly string[]) | undefined;
  commands: readonly CustomCommand[];
}

/** The word under the caret that a menu would complete, unless Escape hid the menu. */
export function activeToken(text: string, caret: number, hidden: boolean): ComposerToken | null {
  return hidden ? null : composerToken(text, caret);
}

/** The menu for the word under the caret; null when no menu shows ("@" needs a work folder). */
export function composerMenu(token: ComposerToken | null, sources: MenuSources): ComposerMenu | null {
  if (!token) return null;
  if (token.kind === "@") {
    if (!sources.workFolder) return null;
    const files = sources.offerFiles?.(token.query, MENU_LIMIT) ?? [];
    return {
      token,
      title: messages.chat.suggestFiles,
      items: files.map((path) => ({ value: `@${path}`, label: path, icon: "file" })),
    };
  }
  const list = chatCommandList(sources.features, sources.commands);
  const ranked = rankByQuery(list, token.query, (command) => command.name, MENU_LIMIT);
  return {
    token,
    title: messages.chat.suggestCommands,
    items: ranked.map((command) => ({
      value: `/${command.name}`,
      label: `/${command.name}`,
      hint: command.description || messages.chat.customCommand,
      icon: "builtin" in command ? "spark" : "terminal",
    })),
  };
}

export interface KeyPress {
  key: string;
  shift: boolean;
  ctrl: boolean;
  /** An input-method composition is under way. */
  composing: boolean;
}

export type KeyAction = "none" | "down" | "up" | "pick" | "hide" | "toggleMode" | "send";

/**
 * What a key does in the field. `menu` is the shown menu (or null), `cursor` its highlight;
 * "none" lets the key do what the field does by itself.
 */
export function composerKeyAction(
  press: KeyPress,
  menu: ComposerMenu | null,
  cursor: number,
  planMode: boolean,
): KeyAction {
  if (press.composing) return "none";
  const { key } = press;
  if (menu && menu.items.length > 0) {
    if (key === "ArrowDown") return "down";
    if (key === "ArrowUp") return "up";
    if (key === "Tab") return "pick";
    if (key === "Enter" && !press.shift) {
      const typed = `${menu.token.kind}${menu.token.query}`.toLowerCase();
      const chosen = menu.items[Math.min(cursor, menu.items.length - 1)];
      if (chosen.value.toLowerCase() !== typed) return "pick";
    }
  }
  if (menu && key === "Escape") return "hide";
  if (planMode && key === "Tab" && !press.shift && !press.ctrl) return "toggleMode";
  if (key === "Enter" && !press.shift) return "send";
  return "none";
}

/** The highlight after an arrow key, kept within the list. */
export function moveCursor(cursor: number, action: "down" | "up", count: number): number {
  if (count === 0) return 0;
  return action === "down" ? Math.min(cursor + 1, count - 1) : Math.max(cursor - 1, 0);
}

/** Rows of the field: 2 to 10 by its number of lines. */
export function fieldRows(text: string, min = 2, max = 10): number {
  return Math.min(max, Math.max(min, text.split("\n").length));
}
