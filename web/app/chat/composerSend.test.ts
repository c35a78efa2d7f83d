import { describe, expect, it, vi } from "vitest";
import type { ChatRecord, ImageRef } from "../../storage/records";
import type { ImageData, PreparedImage } from "../../tools/images";
import type { PendingFile } from "./attachments";
import { sendFromComposer, type ComposerSendHost } from "./composerSend";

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
