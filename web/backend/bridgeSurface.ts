// The bridge's declaration as the page's types read it (bridgeSurface.json, from which the
// native command table is generated): a command or shell operation the shell does not declare,
// or an argument key it does not take, does not compile.
import type surface from "./bridgeSurface.json";

type Surface = typeof surface;
type Commands = Surface["commands"];
type Operations = Surface["shell"];

export type CommandName = keyof Commands;
export type ShellOperation = keyof Operations;
/** The commands whose bytes travel as the body, their arguments as request headers. */
export type RawCommandName = { [C in CommandName]: "raw" extends keyof Commands[C] ? C : never }[CommandName];

/** The arguments a command takes; which are required, and their kinds, the native reader checks. */
export type CommandArgs<C extends CommandName> = { [K in keyof Commands[C]["args"]]?: unknown };
export type RawHeaders<C extends RawCommandName> = { [K in keyof Commands[C]["args"]]?: string };
export type ShellArgs<O extends ShellOperation> = { [K in keyof Operations[O]["args"]]?: unknown };
