// @vitest-environment jsdom
import { act, createRef } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultConfig } from "../../storage/config";
import type { ChatRecord } from "../../storage/records";
import { Composer, type ComposerProps } from "./Composer";
import { ComposerDraft } from "./composerDraft";
import type { Attachments } from "./useAttachments";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const renders = vi.hoisted(() => ({ controlBar: 0, page: 0 }));
vi.mock("./ControlBar", async (original) => {
  const real = await original<typeof import("./ControlBar")>();
  return {
    ControlBar: (props: Parameters<typeof real.ControlBar>[0]) => {
      renders.controlBar++;
      return real.ControlBar(props);
    },
  };
});

const chat: ChatRecord = { id: "c1", title: "", messages: [], createdAt: 1, updatedAt: 1 };
const attachments: Attachments = {
  files: [],
  images: [],
  add: () => undefined,
  removeFile: () => undefined,
  removeImage: () => undefined,
  settled: () => Promise.resolve({ files: [], images: [] }),
  clear: () => undefined,
  live: () => ({ files: [], images: [] }),
};

let root: Root;
let container: HTMLElement;
let draft: ComposerDraft;
let send: ReturnType<typeof vi.fn<() => void>>;

/** Stands for the chat page: it holds the draft but never reads its text. */
function Page() {
  renders.page++;
  const props: ComposerProps = {
    chat,
    config: defaultConfig(),
    models: [],
    modelRef: "",
    modelResolves: false,
    usable: true,
    busy: false,
    running: false,
    compacting: false,
    mode: "build",
    approvalAuto: false,
    usage: undefined,
    contextWindow: 0,
    agentsFiles: [],
    error: null,
    info: null,
    onDismissInfo: () => undefined,
    questionPending: false,
    draft,
    fieldRef: createRef<HTMLTextAreaElement>(),
    menuInputs: {
      backend: { listPaths: () => Promise.resolve({ paths: [], complete: true }) },
      features: undefined,
      workFolder: undefined,
      commands: [],
    },
    attachments,
    send,
    stop: () => undefined,
    compact: () => undefined,
    patch: () => undefined,
    setApproval: () => undefined,
    resumeLoop: () => undefined,
  };
  return <Composer {...props} />;
}

beforeEach(() => {
  renders.controlBar = 0;
  renders.page = 0;
  draft = new ComposerDraft();
  send = vi.fn<() => void>();
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  act(() => root.render(<Page />));
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

const field = () => container.querySelector<HTMLTextAreaElement>("textarea.composer-field")!;
const sendButton = () => container.querySelector<HTMLButtonElement>(".send-button.primary")!;
const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;

function type(text: string) {
  act(() => {
    setValue.call(field(), text);
    field().dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText" }));
  });
}

describe("composer typing", () => {
  it("redraws neither the page nor the control bar while the text stays non-blank", () => {
    expect(sendButton().disabled).toBe(true);
    type("c");
    type("ci");
    type("cia");
    type("ciao");
    expect(field().value).toBe("ciao");
    expect(draft.text).toBe("ciao");
    expect(sendButton().disabled).toBe(false);
    expect(renders.page).toBe(1);
    // The first render and the one when the text stopped being blank.
    expect(renders.controlBar).toBe(2);
    type("");
    expect(sendButton().disabled).toBe(true);
    expect(renders.controlBar).toBe(3);
  });

  it("shows text set from outside the field, opens the command menu and sends with Enter", () => {
    act(() => draft.setText("/he"));
    expect(field().value).toBe("/he");
    expect(container.querySelector(".composer-menu .menu-title")?.textContent).toBe("Comandi");
    act(() => draft.setText("ciao"));
    expect(container.querySelector(".composer-menu")).toBeNull();
    act(() => {
      field().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    });
    expect(send).toHaveBeenCalledTimes(1);
    expect(renders.page).toBe(1);
  });

  it("rewrites the menu's rows in place when another word offers other items", () => {
    const rows = () => [...container.querySelectorAll(".composer-menu .menu-item")];
    const labels = () => rows().map((row) => row.querySelector(".menu-label")!.textContent);
    act(() => draft.setText("/"));
    const before = rows();
    const firstLabels = labels();
    act(() => draft.setText("/co"));
    expect(labels()[0]).not.toBe(firstLabels[0]);
    expect(labels().every((label) => label!.includes("co") || /c.*o/.test(label!))).toBe(true);
    // The rows drawn for the first word stand for the new one's (no row built anew).
    expect(rows()[0]).toBe(before[0]);
  });

  it("puts the caret after a picked command at once: a selection made next frame stays", () => {
    const frames: FrameRequestCallback[] = [];
    const frame = vi.spyOn(window, "requestAnimationFrame").mockImplementation((callback) => {
      frames.push(callback);
      return frames.length;
    });
    try {
      act(() => draft.setText("/he resto", 3));
      act(() => {
        field().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
      });
      expect(field().value).toBe("/help resto");
      expect([field().selectionStart, field().selectionEnd]).toEqual([6, 6]);
      // The person selects everything before the next frame is drawn (a test's fill does).
      field().setSelectionRange(0, field().value.length);
      act(() => frames.splice(0).forEach((callback) => callback(0)));
      expect([field().selectionStart, field().selectionEnd]).toEqual([0, 11]);
    } finally {
      frame.mockRestore();
    }
  });
});
