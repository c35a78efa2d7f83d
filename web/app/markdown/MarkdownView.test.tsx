// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MarkdownView, type MarkdownViewProps } from "./MarkdownView";

const mermaid = vi.hoisted(() => ({
  initialize: vi.fn(),
  render: vi.fn(async (id: string, text: string) => {
    if (text.includes("rotto")) throw new Error("Parse error");
    return {
      svg:
        `<svg id="${id}"><style>#${id} .node{fill:red} .approval-dialog{display:none}</style>` +
        `<script>alert(1)</script><g class="node" onclick="alert(1)"><text>${text}</text></g></svg>`,
    };
  }),
}));
vi.mock("mermaid", () => ({ default: mermaid }));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let container: HTMLElement;
const opened: string[] = [];
const copied: string[] = [];

beforeEach(() => {
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: { writeText: async (text: string) => void copied.push(text) },
  });
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  opened.length = 0;
  copied.length = 0;
  vi.useRealTimers();
});

async function show(props: Partial<MarkdownViewProps>) {
  await act(async () => root.render(<MarkdownView text="" openUrl={(url) => opened.push(url)} {...props} />));
  return container.querySelector<HTMLElement>(".markdown")!;
}

describe("MarkdownView", () => {
  it("is contained, wraps code blocks with their language and tables in a scrolling box", async () => {
    const view = await show({ text: "```ts\nlet a = 1\n```\n\n```plaintext\nx\n```\n\n|a|\n|-|\n|1|", compact: true });
    expect(view.className).toBe("markdown markdown-compact");
    expect(view.style.contain).toBe("layout paint");
    const heads = [...view.querySelectorAll(".code-wrap > .code-head")];
    expect(
      heads.map((h) => [h.querySelector(".code-lang")!.textContent, h.querySelector("button")!.textContent]),
    ).toEqual([
      ["ts", "Copia"],
      ["", "Copia"],
    ]);
    expect(view.querySelector(".table-scroll > table")).not.toBeNull();
    // A render without a change of text does not wrap twice.
    await show({ text: "```ts\nlet a = 1\n```\n\n```plaintext\nx\n```\n\n|a|\n|-|\n|1|", compact: false });
    expect(view.querySelectorAll(".code-wrap")).toHaveLength(2);
  });

  it("copies the block's code and confirms for 1.5 s", async () => {
    vi.useFakeTimers();
    const view = await show({ text: "```js\nconst a = '<b>';\n```" });
    const button = view.querySelector<HTMLButtonElement>(".code-copy")!;
    await act(async () => button.click());
    expect(copied).toEqual(["const a = '<b>';\n"]);
    expect(button.textContent).toBe("Copiato");
    act(() => vi.advanceTimersByTime(1499));
    expect(button.textContent).toBe("Copiato");
    act(() => vi.advanceTimersByTime(1));
    expect(button.textContent).toBe("Copia");
  });

  it("never navigates on a link; only http, https and mailto open outside", async () => {
    const view = await show({
      text: "[a](https://example.test/x) [b](HTTP://example.test) [c](mailto:a@b.test) [d](file:///etc/passwd) [e](#top) [f](relative/page)",
    });
    const prevented = [...view.querySelectorAll("a")].map((link) => {
      const event = new MouseEvent("click", { bubbles: true, cancelable: true });
      link.dispatchEvent(event);
      return event.defaultPrevented;
    });
    expect(prevented).toEqual([true, true, true, true, true, true]);
    expect(opened).toEqual(["https://example.test/x", "HTTP://example.test", "mailto:a@b.test"]);
  });

  it("takes a middle click through the same rule, and titles each link with its real address", async () => {
    const view = await show({
      text: '[a](https://example.test/x "https://altro.test") [b](relative/page) [c](#top)',
    });
    const links = [...view.querySelectorAll("a")];
    expect(links.map((link) => link.title)).toEqual(["https://example.test/x", "relative/page", "#top"]);
    const prevented = links.map((link) => {
      const event = new MouseEvent("auxclick", { bubbles: true, cancelable: true, button: 1 });
      link.dispatchEvent(event);
      return event.defaultPrevented;
    });
    expect(prevented).toEqual([true, true, true]);
    expect(opened).toEqual(["https://example.test/x"]);
  });

  it("shows a diagram as code while streaming and draws it, sanitised and scoped, when streaming ends", async () => {
    const text = "```mermaid\ngraph TD; A-->B\n```\n\n```mermaid\nrotto\n```";
    let view = await show({ text, streaming: true });
    expect(mermaid.render).not.toHaveBeenCalled();
    expect(view.querySelectorAll("code.language-mermaid")).toHaveLength(2);

    view = await show({ text, streaming: false });
    await vi.waitFor(() => expect(view.querySelector(".diagram svg")).not.toBeNull(), { timeout: 15_000 });
    expect(mermaid.initialize).toHaveBeenCalledTimes(1);
    expect(mermaid.initialize.mock.calls[0][0]).toMatchObject({
      startOnLoad: false,
      securityLevel: "strict",
      htmlLabels: false,
    });
    const diagram = view.querySelector(".diagram")!;
    expect(diagram.querySelector("script, [onclick]")).toBeNull();
    const id = diagram.querySelector("svg")!.id;
    expect(id).toMatch(/^diagram-\d+$/);
    expect(diagram.querySelector("style")!.textContent).toContain(`#${id} .node`);
    expect(diagram.querySelector("style")!.textContent).not.toContain("approval-dialog");
    // The faulty diagram stays as code, with its head, and no message.
    await vi.waitFor(() => expect(mermaid.render).toHaveBeenCalledTimes(2), { timeout: 15_000 });
    expect(view.querySelectorAll(".code-wrap code.language-mermaid")).toHaveLength(1);

    // A second view shares the one loaded mermaid; ids keep counting up.
    await show({ text: "```mermaid\ngraph LR; C-->D\n```" });
    await vi.waitFor(() => expect(container.querySelector(".diagram svg")).not.toBeNull(), { timeout: 15_000 });
    expect(mermaid.initialize).toHaveBeenCalledTimes(1);
    expect(Number(container.querySelector(".diagram svg")!.id.split("-")[1])).toBeGreaterThan(Number(id.split("-")[1]));
  });
});
