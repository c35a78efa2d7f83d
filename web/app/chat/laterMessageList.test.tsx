// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { messages } from "../../texts/index";
import type { ChatMessagesProps } from "./ChatMessages";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  document.body.innerHTML = "";
  vi.doUnmock("./ChatMessages");
  vi.resetModules();
});

const props = { chat: { id: "c1" } } as unknown as ChatMessagesProps;

describe("the message list read after the first screen", () => {
  it.each([
    {
      what: "its code loads",
      rows: () => ({ ChatMessages: ({ chat }: ChatMessagesProps) => <p className="rows">{chat.id}</p> }),
      shown: "c1",
      again: "c1",
    },
    {
      what: "its code fails to load",
      rows: () => {
        throw new Error("rete assente");
      },
      // The engine's own words for the failure come inside the Italian text.
      shown: messages.app.codeLoadFailed("\0").split("\0")[0],
      again: "",
    },
  ])("draws nothing while loading, then what it has when $what", async ({ rows, shown, again: shownAgain }) => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    let loads = 0;
    vi.doMock("./ChatMessages", async () => {
      loads++;
      await held;
      return rows();
    });
    const { MessageList, loadMessageList } = await import("./laterMessageList");
    const container = document.createElement("div");
    document.body.append(container);
    const root = createRoot(container);
    await act(async () => root.render(<MessageList {...props} />));
    expect(container.textContent).toBe("");
    await act(async () => {
      release();
      await loadMessageList().catch(() => undefined);
    });
    expect(container.textContent).toContain(shown);
    // Drawn once the code is in, a list has its rows at once; a failed load is not tried again.
    const again = document.createElement("div");
    document.body.append(again);
    const second = createRoot(again);
    act(() => second.render(<MessageList {...props} />));
    expect(again.textContent).toBe(shownAgain);
    expect(loads).toBe(1);
    act(() => {
      root.unmount();
      second.unmount();
    });
  });
});
