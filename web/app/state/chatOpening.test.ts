// Opening a long chat: its last messages show while its file is read, the whole record takes
// their place, and whatever needs the whole chat waits for it; a failed read puts back what was
// shown, and only the chat asked for last stays shown.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../../tests/support/node-facade";
import type { BackendFacade } from "../../backend/types";
import { chatPath, saveChat } from "../../storage/chats";
import { isCutChat } from "../../storage/chatTail";
import type { ChatMessage, ChatRecord } from "../../storage/records";
import { enqueueWrite } from "../../storage/writeQueue";
import type { Scheduler } from "../tasks/clock";
import { currentToasts } from "../layout/toastQueue";
import { createChatOpening } from "./chatOpening";
import type { ControllerContext } from "./controllerContext";
import { createOpeningGate } from "./openingGate";

/** Waits for a later task, held while a test says so. */
const tasks = vi.hoisted(() => ({ holding: false, held: [] as (() => void)[] }));
vi.mock("../../storage/nextTask", async (original) => {
  const real = await original<typeof import("../../storage/nextTask")>();
  const nextTask = () => (tasks.holding ? new Promise<void>((go) => tasks.held.push(go)) : real.nextTask());
  return { ...real, nextTask };
});

let facade: NodeFacade;
beforeEach(() => (facade = createNodeFacade()));
afterEach(async () => {
  await enqueueWrite(async () => undefined);
  facade.dispose();
});

function chat(id: string, count: number): ChatRecord {
  const messages: ChatMessage[] = Array.from({ length: count }, (_, i) =>
    i % 2 === 0
      ? { id: `u${i}`, role: "user", content: `domanda ${i} ${"x".repeat(300)}`, createdAt: i }
      : { id: `a${i}`, role: "assistant", content: `risposta ${i}`, model: "m", createdAt: i },
  );
  return { id, title: `Chat ${id}`, messages, createdAt: 1, updatedAt: 1 };
}

/**
 * A page that has read nothing yet, whose reads of whole chat files wait for `release` (or
 * fail with `fail`); the tails are read at once.
 */
function page(gate = createOpeningGate()) {
  const base = createNodeFacade(facade.dataFolder);
  const held: { path: string; go: () => void; stop: (err: unknown) => void }[] = [];
  const backend: BackendFacade = {
    ...base,
    readStamped: (root, path, stampOf) => {
      if (path.startsWith("chats/tails/")) return base.readStamped(root, path, stampOf);
      return new Promise((done, stop) =>
        held.push({ path, go: () => done(base.readStamped(root, path, stampOf)), stop }),
      );
    },
  };
  const state = {
    current: chat("vuota", 0),
    view: "chat",
    chats: ["a", "b"].map((id) => ({ id, title: `Chat ${id}`, updatedAt: 1 })),
  };
  const timers: Scheduler = { every: () => () => undefined, wait: () => new Promise(() => undefined) };
  const ctx = {
    backend,
    store: { set: (patch: Partial<typeof state>) => Object.assign(state, patch) },
    get: () => state,
    timers,
  } as unknown as ControllerContext;
  const heldRead = async (id: string) => {
    await until(() => held.some((h) => h.path === chatPath(id)));
    const at = held.findIndex((h) => h.path === chatPath(id));
    return held.splice(at, 1)[0];
  };
  return { state, opening: createChatOpening(ctx, gate), heldRead, gate };
}

/** Polls until `test` holds, bounded as a hang (a busy machine takes its time). */
async function until(test: () => boolean): Promise<void> {
  for (const end = Date.now() + 30_000; !test() && Date.now() < end;) await new Promise((r) => setTimeout(r, 5));
}

describe("opening a long chat", () => {
  it("shows its last messages, then the whole chat, which a change waits for", async () => {
    await saveChat(facade, chat("a", 300));
    const { state, opening, heldRead } = page();
    const opened = opening.openChat("a");
    await until(() => state.current.id === "a");
    const cut = state.current;
    expect(isCutChat(cut)).toBe(true);
    expect(cut.messages.at(-1)?.id).toBe("a299");

    const whole = opening.wholeChat(cut);
    (await heldRead("a")).go();
    await opened;
    expect(state.current.messages).toHaveLength(300);
    expect(isCutChat(state.current)).toBe(false);
    expect((await whole).messages).toHaveLength(300);
  });

  it("decodes, parses and draws the whole file each in a task of its own", async () => {
    await saveChat(facade, chat("a", 300));
    const { state, opening, heldRead } = page();
    const opened = opening.openChat("a");
    await until(() => state.current.id === "a");
    const parse = vi.spyOn(JSON, "parse");
    const parsed = () => parse.mock.calls.some(([text]) => typeof text === "string" && text.length > 64 * 1024);
    tasks.holding = true;
    try {
      (await heldRead("a")).go();
      await until(() => tasks.held.length > 0);
      expect(parsed()).toBe(false);
      tasks.held.shift()!();
      await until(() => tasks.held.length > 0);
      expect(parsed()).toBe(true);
      expect(isCutChat(state.current)).toBe(true);
      tasks.held.shift()!();
      await opened;
      expect(isCutChat(state.current)).toBe(false);
    } finally {
      tasks.holding = false;
      for (const go of tasks.held.splice(0)) go();
      parse.mockRestore();
    }
  });

  it("puts back what was shown when the whole read fails, and a change is refused in Italian", async () => {
    await saveChat(facade, chat("a", 300));
    const { state, opening, heldRead } = page();
    const before = state.current;
    const opened = opening.openChat("a");
    await until(() => state.current.id === "a");
    // Refused as soon as the read fails, while the last messages may still show.
    const refused = expect(opening.wholeChat(state.current)).rejects.toThrow(
      "La chat «Chat a» non è stata letta per intero",
    );
    (await heldRead("a")).stop("«chats/a.json» è troppo grande (21 MB, massimo 20 MB)");
    await opened;
    expect(state.current).toBe(before);
    await refused;
    // The person is told which chat and which file, and why.
    expect(currentToasts().map((t) => [t.kind, t.text])).toContainEqual([
      "error",
      "Impossibile aprire la chat «Chat a»: «chats/a.json» è troppo grande (21 MB, massimo 20 MB)",
    ]);
  });

  it("keeps the chat asked for last when an earlier one's file arrives after it", async () => {
    await saveChat(facade, chat("a", 300));
    await saveChat(facade, chat("b", 300));
    const { state, opening, heldRead } = page();
    const openedA = opening.openChat("a");
    const readA = await heldRead("a");
    const openedB = opening.openChat("b");
    (await heldRead("b")).go();
    await openedB;
    readA.go();
    await openedA;
    expect(state.current.id).toBe("b");
    expect(isCutChat(state.current)).toBe(false);
  });

  it("holds what waits for openings until each chat asked for is shown, a failed one too", async () => {
    await saveChat(facade, chat("a", 4));
    await saveChat(facade, chat("b", 300));
    const { state, opening, heldRead, gate } = page();
    let settled = false;
    const openedB = opening.openChat("b");
    const openedA = opening.openChat("a");
    const realTimers = { wait: (ms: number) => new Promise<void>((done) => setTimeout(done, ms)) };
    void gate.settled(realTimers).then(() => (settled = true));
    const readA = await heldRead("a");
    (await heldRead("b")).stop("Impossibile leggere «chats/b.json»");
    await openedB;
    await new Promise((r) => setTimeout(r, 20));
    expect(settled).toBe(false);
    readA.go();
    await openedA;
    expect(state.current.id).toBe("a");
    await until(() => settled);
    expect(settled).toBe(true);
  });
});
