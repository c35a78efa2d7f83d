// The set-up of a chat turn in the real program: a data folder in a fresh temporary home with
// the fake provider as the default model, and a looping chat that resumes by itself at
// start-up, so that a turn runs with no one at the window.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chunk, eventsReply, type FakeOpenAI, type ScriptedReply } from "../fake-openai";
import { buildDir, startUnderXvfb, stopGui, type RunningGui } from "./gui";

export interface TurnFolder {
  /** The temporary home; its data folder is `data`. */
  readonly home: string;
  /** $XDG_DATA_HOME/Pelmora. */
  readonly data: string;
  /** A work folder inside the home, for the chats' file tools. */
  readonly work: string;
  /** Writes a data-folder file: text as it stands, other values as JSON. */
  place(path: string, value: unknown): void;
  /** A data-folder file parsed as JSON; null when missing or caught between write and rename. */
  read<T>(path: string): T | null;
  remove(): void;
}

/** A fresh home whose data folder uses `fake` as its only provider, "fake::fake-model" by default. */
export function turnFolder(prefix: string, fake: FakeOpenAI): TurnFolder {
  const home = mkdtempSync(join(tmpdir(), `pelmora-${prefix}-`));
  const data = join(home, "data", "Pelmora");
  const work = join(home, "lavoro");
  mkdirSync(work);
  const folder: TurnFolder = {
    home,
    data,
    work,
    place(path, value) {
      const file = join(data, path);
      mkdirSync(join(file, ".."), { recursive: true, mode: 0o700 });
      writeFileSync(file, typeof value === "string" ? value : JSON.stringify(value));
    },
    read<T>(path: string): T | null {
      try {
        return JSON.parse(readFileSync(join(data, path), "utf8")) as T;
      } catch {
        return null;
      }
    },
    remove() {
      rmSync(home, { recursive: true, force: true });
    },
  };
  folder.place("config.json", {
    providers: [{ id: "fake", name: "Finto", baseUrl: fake.baseUrl, apiKey: "" }],
    defaultModel: "fake::fake-model",
  });
  return folder;
}

export interface LoopingChat {
  id: string;
  title: string;
  /** The loop skill's folder name and its title. */
  skill: string;
  skillName: string;
  goal: string;
  /** Loop turns already run and the limit: the loop runs the turns left. */
  turns: number;
  limit: number;
  /** Further keys of the chat record (workspace, approval, ...). */
  extra?: Record<string, unknown>;
}

/** Places a loop skill and a chat whose loop is running, listed in the index. */
export function placeLoopingChat(folder: TurnFolder, chat: LoopingChat): void {
  folder.place(
    `skills/${chat.skill}/SKILL.md`,
    `---\nname: ${chat.skillName}\ndescription: Un giro alla volta.\nloop: true\n---\nUn giro.\n`,
  );
  const at = Date.now() - 60_000;
  folder.place(`chats/${chat.id}.json`, {
    id: chat.id,
    title: chat.title,
    messages: [],
    createdAt: at,
    updatedAt: at,
    ...chat.extra,
    loop: { skill: chat.skill, goal: chat.goal, turns: chat.turns, limit: chat.limit, status: "running" },
  });
  folder.place("chats/index.json", [{ id: chat.id, title: chat.title, looping: true, updatedAt: at }]);
}

/** The XDG folders of the home, for a program started on it. */
export function homeEnv(home: string): Record<string, string> {
  return {
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_CONFIG_HOME: join(home, "config"),
  };
}

/** pelmora-gui on the folder, under a private X server. */
export function startProgram(folder: TurnFolder): RunningGui {
  return startUnderXvfb(join(buildDir, "pelmora-gui"), [], homeEnv(folder.home));
}

/** Kills the program (SIGKILL) and waits a little for its end. */
export async function endProgram(gui: RunningGui | undefined): Promise<void> {
  if (!gui) return;
  stopGui(gui);
  await Promise.race([gui.exited, new Promise((done) => setTimeout(done, 5_000))]);
}

/** A streamed answer that asks for one tool call. */
export function toolCallReply(name: string, args: object, id: string): ScriptedReply {
  return eventsReply([
    chunk({ role: "assistant", content: null }),
    chunk({ tool_calls: [{ index: 0, id, type: "function", function: { name, arguments: JSON.stringify(args) } }] }),
    chunk({}, "tool_calls"),
  ]);
}

/** The number of requests the model has had. */
export function completions(fake: FakeOpenAI): number {
  return fake.requests.filter((r) => r.path === "/chat/completions").length;
}

/**
 * Waits until `read` gives a truthy value and returns it; after `ms`, fails with `what`, the
 * requests the fake provider had, `state()` when given and the end of the program's errors.
 */
export async function until<T>(
  read: () => T | null | undefined | false,
  ms: number,
  what: string,
  context: { fake?: FakeOpenAI; gui?: RunningGui; state?: () => string } = {},
): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const value = read();
    if (value) return value;
    if (Date.now() > end) {
      const seen = context.fake?.requests.map((r) => `${r.method} ${r.path}`).join(", ") ?? "";
      const state = context.state?.() ?? "";
      const stderr = context.gui?.stderr.join("").slice(-2000) ?? "";
      throw new Error(`${what} non arrivato; richieste: ${seen}\n${state}\nstderr: ${stderr}`);
    }
    await new Promise((done) => setTimeout(done, 250));
  }
}
