// @vitest-environment jsdom
import { act, Profiler } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { createMemoryStorage, createPreviewBackend } from "../../backend/preview";
import { AppProvider } from "../state/AppProvider";
import { createAppController } from "../state/controller";
import { ChatPage } from "./ChatPage";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  document.body.innerHTML = "";
});

describe("chat page", () => {
  it("draws nothing again when only the chat list or other state it does not show changes", async () => {
    const backend = createPreviewBackend(createMemoryStorage(), {
      openTab: () => undefined,
      inBackground: () => false,
      notify: async () => undefined,
      fetch: async () => Response.json({ data: [] }),
    });
    const controller = createAppController({
      backend,
      timers: { every: () => () => undefined, wait: async () => undefined },
      online: false,
      notify: async () => undefined,
    });
    await controller.start();
    let draws = 0;
    const root = createRoot(document.body.appendChild(document.createElement("div")));
    await act(async () => {
      root.render(
        <AppProvider controller={controller}>
          <Profiler id="chat" onRender={() => void draws++}>
            <ChatPage />
          </Profiler>
        </AppProvider>,
      );
    });
    await act(async () => new Promise((resolve) => setTimeout(resolve, 20)));
    expect(document.querySelector(".chat-page")).not.toBeNull();
    draws = 0;
    await act(async () => {
      const { chats, tasks } = controller.store.get();
      // A save elsewhere reloads the chat list; a task list reloads.
      controller.store.set({ chats: [...chats, { id: "x", title: "Altra", updatedAt: 5 }] });
      controller.store.set({ tasks: [...tasks] });
    });
    expect(draws).toBe(0);
    // What the page does show still draws it.
    const current = controller.store.get().current;
    await act(async () => controller.store.set({ current: { ...current, title: "Rinominata" } }));
    expect(draws).toBeGreaterThan(0);
    await act(async () => root.unmount());
    controller.dispose();
  });
});
