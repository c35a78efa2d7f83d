// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { messages } from "../../texts/index";
import { laterView } from "./laterView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  document.body.innerHTML = "";
});

type Props = { name: string };

function Failed({ name, message }: Props & { message: string }) {
  return <p className="failed">{`${name}: ${message}`}</p>;
}

describe("a view loaded when first drawn", () => {
  it.each([
    {
      what: "its code loads",
      load: () => Promise.resolve(({ name }: Props) => <p className="view">{name}</p>),
      shown: "Anna",
    },
    {
      what: "its code fails to load",
      load: () => Promise.reject(new Error("rete assente")),
      shown: `Anna: ${messages.app.codeLoadFailed("rete assente")}`,
    },
  ])("draws nothing while loading, then what it has when $what", async ({ load, shown }) => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    let loads = 0;
    const later = laterView<Props>(async () => {
      loads++;
      await held;
      return load();
    }, Failed);
    const container = document.createElement("div");
    document.body.append(container);
    const root = createRoot(container);
    await act(async () => root.render(<later.View name="Anna" />));
    expect(container.textContent).toBe("");
    await act(async () => {
      release();
      await later.load().catch(() => undefined);
    });
    expect(container.textContent).toBe(shown);
    expect(loads).toBe(1);
    act(() => root.unmount());
  });
});
