// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { answerDialog, askConfirm, currentDialog } from "./dialogs";
import { HoldButton } from "./HoldButton";
import {
  notificationBody,
  notifyUser,
  scheduleTones,
  setNotificationsEnabled,
  setSoundsEnabled,
  type ToneContext,
} from "./notify";
import { dragTarget, keyboardMove, railOrder, shownViews } from "./railLogic";
import { isSidebarShortcut } from "./shortcuts";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const base = { providers: [], defaultModel: "", mcpServers: {} };

afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = "";
  setNotificationsEnabled(true);
  setSoundsEnabled(true);
});

describe("rail order", () => {
  it("merges the saved order with the defaults and hides views of features that are off", () => {
    const order = railOrder({ ...base, railOrder: ["mcp", "nope", "mcp", "tasks"] });
    expect(order).toEqual(["mcp", "tasks", "assistants", "knowledge", "skills", "memory", "providers"]);
    expect(shownViews(order, { ...base, features: { tasks: false, assistants: false } })).toEqual([
      "mcp",
      "knowledge",
      "skills",
      "memory",
      "providers",
    ]);
  });

  it("finds the drag target by bottom edges and moves by keyboard among the shown views", () => {
    const buttons = [
      { view: "assistants" as const, bottom: 100 },
      { view: "knowledge" as const, bottom: 140 },
    ];
    expect(dragTarget(101, buttons)).toBe("assistants"); // within 2 px of the bottom edge
    expect(dragTarget(103, buttons)).toBe("knowledge");
    expect(dragTarget(900, buttons)).toBe("knowledge");
    const order = railOrder(base);
    const shown = order.filter((v) => v !== "knowledge");
    expect(keyboardMove(order, shown, "skills", -1)).toEqual([
      "skills",
      "assistants",
      "knowledge",
      "tasks",
      "memory",
      "mcp",
      "providers",
    ]);
    expect(keyboardMove(order, shown, "assistants", 1)).toEqual([
      "skills",
      "assistants",
      "knowledge",
      "tasks",
      "memory",
      "mcp",
      "providers",
    ]);
    expect(keyboardMove(order, shown, "providers", 1)).toBeUndefined();
  });
});

describe("notifications", () => {
  it("cuts the body to 139 characters and an ellipsis, as plain text", () => {
    expect(notificationBody("x".repeat(200))).toBe(`${"x".repeat(139)}…`);
    expect(notificationBody("**Fatto** in `2 s`")).toBe("Fatto in 2 s");
  });

  it("shows a notification only while the window is in the background, and never fails", async () => {
    const shown: [string, string][] = [];
    const facade = (background: boolean | Error) => ({
      inBackground: async () => {
        if (background instanceof Error) throw background;
        return background;
      },
      notify: async (title: string, body: string) => void shown.push([title, body]),
    });
    await notifyUser("A", "primo", undefined, facade(false));
    await notifyUser("B", "secondo", undefined, facade(true));
    await notifyUser("C", "terzo", undefined, facade(new Error("nessun servizio")));
    setNotificationsEnabled(false);
    await notifyUser("D", "quarto", undefined, facade(true));
    expect(shown).toEqual([["B", "secondo"]]);
  });

  it("schedules each tone as the table says", () => {
    const calls: string[] = [];
    const param = (name: string) => ({
      value: 0,
      setValueAtTime: (v: number, t: number) => void calls.push(`${name} set ${v}@${t}`),
      linearRampToValueAtTime: (v: number, t: number) => void calls.push(`${name} lin ${v}@${t.toFixed(2)}`),
      exponentialRampToValueAtTime: (v: number, t: number) => void calls.push(`${name} exp ${v}@${t.toFixed(2)}`),
    });
    const context = {
      currentTime: 10,
      state: "running",
      destination: {},
      createGain: () => ({ gain: param("gain"), connect: (d: unknown) => d }),
      createOscillator: () => {
        const frequency = param("hz");
        return {
          type: "",
          frequency,
          connect: (d: unknown) => d,
          start: (t: number) => void calls.push(`start ${frequency.value}@${t.toFixed(2)}`),
          stop: (t: number) => void calls.push(`stop@${t.toFixed(2)}`),
        };
      },
    } as unknown as ToneContext;
    scheduleTones(context, "done");
    expect(calls.filter((c) => c.startsWith("start") || c.startsWith("stop"))).toEqual([
      "start 660@10.00",
      "stop@10.30",
      "start 880@10.12",
      "stop@10.42",
    ]);
    expect(calls.slice(0, 3)).toEqual(["gain set 0@10", "gain lin 0.18@10.01", "gain exp 0.001@10.28"]);
  });
});

describe("confirmation dialogs", () => {
  it("shows one entry at a time and answers them in order", async () => {
    const first = askConfirm("uno?");
    const second = askConfirm("due?", { danger: true });
    const a = currentDialog()!;
    expect(a.message).toBe("uno?");
    answerDialog(a.id + 1, true); // not shown yet: the second waits its turn
    expect(currentDialog()).toBe(a);
    answerDialog(a.id, false);
    expect(currentDialog()?.message).toBe("due?");
    answerDialog(currentDialog()!.id, true);
    expect(await first).toBe(false);
    expect(await second).toBe(true);
    expect(currentDialog()).toBeUndefined();
  });
});

describe("hold button", () => {
  it("acts once after the full hold, never on an early release", () => {
    vi.useFakeTimers();
    const onHold = vi.fn();
    const container = document.createElement("div");
    document.body.append(container);
    act(() => createRoot(container).render(<HoldButton title="Elimina" onHold={onHold} />));
    const button = container.querySelector("button")!;
    const press = () =>
      act(() => void button.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    const release = () =>
      act(() => void button.dispatchEvent(new KeyboardEvent("keyup", { key: "Enter", bubbles: true })));

    press();
    expect(button.classList.contains("holding")).toBe(true);
    act(() => void vi.advanceTimersByTime(1_499));
    release();
    act(() => void vi.advanceTimersByTime(10_000));
    expect(onHold).not.toHaveBeenCalled();

    press();
    act(() => void vi.advanceTimersByTime(1_500));
    expect(onHold).toHaveBeenCalledTimes(1);
    expect(button.classList.contains("holding")).toBe(false);
    expect(button.getAttribute("aria-label")).toBe("Elimina");
  });
});

describe("sidebar shortcut", () => {
  it.each([
    [{ key: "b", ctrlKey: true }, true],
    [{ key: "B", metaKey: true }, true],
    [{ key: "b", ctrlKey: true, shiftKey: true }, false],
    [{ key: "b", ctrlKey: true, altKey: true }, false],
    [{ key: "b", ctrlKey: true, repeat: true }, false],
    [{ key: "b" }, false],
  ])("%o → %s", (event, expected) => {
    expect(
      isSidebarShortcut({ ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, repeat: false, ...event }),
    ).toBe(expected);
  });
});
