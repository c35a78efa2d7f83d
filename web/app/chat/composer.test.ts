import { describe, expect, it, vi } from "vitest";
import type { ChatRecord, ImageRef } from "../../storage/records";
import type { ImageData, PreparedImage } from "../../tools/images";
import type { PendingFile } from "./attachments";
import { activeToken, composerKeyAction, composerMenu, type KeyPress, type MenuSources } from "./composerMenu";
import { sendFromComposer, type ComposerSendHost } from "./composerSend";

const sources: MenuSources = {
  features: undefined,
  workFolder: "/progetto",
  folderFiles: ["src/main.ts", "README.md", "src/mod.ts"],
  commands: [
    { name: "review", description: "", template: "Rivedi $ARGUMENTS" },
    { name: "model", description: "nasconde il modello", template: "x" },
  ],
};

const press = (key: string, extra: Partial<KeyPress> = {}): KeyPress => ({
  key,
  shift: false,
  ctrl: false,
  composing: false,
  ...extra,
});

function menuAt(text: string, s: MenuSources = sources) {
  return composerMenu(activeToken(text, text.length, false), s);
}

describe("composer menu", () => {
  it("offers commands for a leading slash: built-ins first, custom ones not shadowing them", () => {
    const menu = menuAt("/")!;
    expect(menu.title).toBe("Comandi");
    const labels = menu.items.map((i) => i.label);
    expect(labels.slice(0, 2)).toEqual(["/new", "/plan"]);
    expect(labels.filter((l) => l === "/model")).toHaveLength(1);
    expect(menu.items.at(-1)).toEqual({
      value: "/review",
      label: "/review",
      hint: "Comando personalizzato",
      icon: "terminal",
    });
    expect(menu.items[0].icon).toBe("spark");
  });

  it("offers the folder's files for @ only with a work folder, and none once hidden", () => {
    expect(menuAt("vedi @mod")!.items.map((i) => i.value)).toEqual(["@src/mod.ts"]);
    expect(menuAt("vedi @", { ...sources, workFolder: undefined })).toBeNull();
    expect(composerMenu(activeToken("/mo", 3, true), sources)).toBeNull();
  });

  it.each([
    ["the first letters of a command pick it", "/mod", press("Enter"), false, "pick"],
    ["the whole command name sends", "/model", press("Enter"), false, "send"],
    ["Tab with a query picks", "/mo", press("Tab"), true, "pick"],
    ["Tab without a query switches Plan and Build", "ciao", press("Tab"), true, "toggleMode"],
    ["Tab without planMode does nothing of ours", "ciao", press("Tab"), false, "none"],
    ["Shift+Enter adds a line", "ciao", press("Enter", { shift: true }), false, "none"],
    ["Escape hides the menu", "/mo", press("Escape"), false, "hide"],
    ["keys during a composition are the field's", "/mo", press("Enter", { composing: true }), false, "none"],
    ["arrow down moves the highlight", "/", press("ArrowDown"), false, "down"],
  ])("%s", (_label, text, key, planMode, action) => {
    expect(composerKeyAction(key, menuAt(text), 0, planMode)).toBe(action);
  });
});

function chat(): ChatRecord {
  return { id: "c1", title: "", messages: [], createdAt: 1, updatedAt: 1 };
}

function host(overrides: Partial<ComposerSendHost> = {}) {
  const saved: ImageData[] = [];
  const h: ComposerSendHost = {
    text: "",
    pendingFiles: [],
    pendingImages: [],
    chat: chat(),
    busy: false,
    workFolder: "/progetto",
    questionPending: false,
    answerQuestion: vi.fn(),
    followOn: vi.fn(),
    setText: vi.fn(),
    showError: vi.fn(),
    showInfo: vi.fn(),
    runSlash: async (text) => text,
    sendBlocker: () => null,
    clearPending: vi.fn(),
    sendChatTurn: vi.fn(async () => undefined),
    backend: {
      read: async (_root, path) => (path === "a.ts" ? "export {}" : null),
      readBytes: async (_root, path) => {
        if (path === "gone.png") throw new Error("non trovato");
        return new Uint8Array([1]);
      },
    },
    saveImage: async (_chatId, image) => {
      saved.push(image);
      return { file: `images/c1/${image.name}`, name: image.name, mime: image.mime } satisfies ImageRef;
    },
    ...overrides,
  };
  return { h, saved };
}

const pendingImage = (name: string): PreparedImage => ({
  name,
  mime: "image/png",
  bytes: new Uint8Array(),
  preview: "blob:x",
});
const pendingFile: PendingFile = { name: "dati.csv", size: 3, readable: true, content: "a,b" };

describe("sending from the composer", () => {
  it("answers a pending question instead of sending, keeping the attachments", async () => {
    const { h } = host({ text: "  sì  ", questionPending: true, pendingFiles: [pendingFile] });
    expect(await sendFromComposer(h)).toBe("answered");
    expect(h.answerQuestion).toHaveBeenCalledWith("sì");
    expect(h.sendChatTurn).not.toHaveBeenCalled();
    expect(h.clearPending).not.toHaveBeenCalled();
  });

  it("does nothing with nothing to send or while busy", async () => {
    expect(await sendFromComposer(host({ text: "  " }).h)).toBe("ignored");
    expect(await sendFromComposer(host({ text: "ciao", busy: true }).h)).toBe("ignored");
  });

  it("puts the typed text back when the send is blocked", async () => {
    const { h } = host({ text: "ciao ", sendBlocker: () => "Scegli un modello prima di inviare." });
    expect(await sendFromComposer(h)).toBe("blocked");
    expect(h.setText).toHaveBeenLastCalledWith("ciao ");
    expect(h.showError).toHaveBeenLastCalledWith("Scegli un modello prima di inviare.");
  });

  it("sends nothing for a built-in command", async () => {
    const { h } = host({ text: "/new", runSlash: async () => null });
    expect(await sendFromComposer(h)).toBe("command");
    expect(h.sendChatTurn).not.toHaveBeenCalled();
  });

  it("sends an attachment alone, with mentions first and six images at most, pending ones first", async () => {
    const pending = ["1", "2", "3", "4", "5"].map((n) => pendingImage(`p${n}.png`));
    const { h } = host({
      text: "guarda @a.ts @x.png @y.png @gone.png @nessuno.ts",
      pendingImages: pending,
      pendingFiles: [pendingFile],
    });
    expect(await sendFromComposer(h)).toBe("sent");
    const [, text, attachments, images] = vi.mocked(h.sendChatTurn).mock.calls[0];
    expect(text).toBe("guarda @a.ts @x.png @y.png @gone.png @nessuno.ts");
    expect(attachments.map((a) => a.name)).toEqual(["a.ts", "dati.csv"]);
    expect(images.map((i) => i.name)).toEqual(["p1.png", "p2.png", "p3.png", "p4.png", "p5.png", "x.png"]);
    expect(h.clearPending).toHaveBeenCalled();

    const alone = host({ text: "", pendingFiles: [pendingFile] }).h;
    expect(await sendFromComposer(alone)).toBe("sent");
    expect(vi.mocked(alone.sendChatTurn).mock.calls[0][1]).toBe("");
  });
});
