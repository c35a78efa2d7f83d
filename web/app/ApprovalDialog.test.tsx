// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { sessionAllowList, type ApprovalRequest } from "../tools/approvals";
import { ApprovalDialog, diffRows, type PendingConfirm } from "./ApprovalDialog";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  sessionAllowList.clear();
  document.body.innerHTML = "";
});

function show(request: ApprovalRequest, extra: Partial<PendingConfirm> = {}) {
  const answers: boolean[] = [];
  const container = document.createElement("div");
  document.body.append(container);
  act(() =>
    createRoot(container).render(<ApprovalDialog pending={{ request, resolve: (v) => answers.push(v), ...extra }} />),
  );
  const button = (label: string) => [...container.querySelectorAll("button")].find((b) => b.textContent === label);
  const tick = () => act(() => container.querySelector<HTMLInputElement>("input[type=checkbox]")!.click());
  return { container, answers, button, tick };
}

describe("approval dialog", () => {
  it("a destructive command warns, focuses Rifiuta and offers no Approva sempre", () => {
    const { container, button } = show(
      { kind: "command", command: "git reset --hard HEAD", cwd: "/w" },
      { onAlways: () => undefined },
    );
    expect(container.textContent).toContain("Comando distruttivo");
    expect(document.activeElement?.textContent).toBe("Rifiuta");
    expect(button("Approva sempre")).toBeUndefined();
    expect(container.querySelector("input[type=checkbox]")).toBeNull();
  });

  it("a ticked simple command joins the allow list only when approved", () => {
    const first = show({ kind: "command", command: "Git status", cwd: "/w" });
    expect(first.container.textContent).toContain("Consenti sempre i comandi che iniziano con «Git»");
    first.tick();
    act(() => first.button("Esegui")!.click());
    expect([...sessionAllowList]).toEqual(["cmd:git"]);
    const mcp = show({ kind: "mcp", server: "s", tool: "t", args: { a: 1 } });
    mcp.tick();
    act(() => mcp.button("Rifiuta")!.click());
    expect(mcp.answers).toEqual([false]);
    expect([...sessionAllowList]).toEqual(["cmd:git"]);
  });

  it("Approva sempre switches the chat first, Annulla tutto only stops", () => {
    const calls: string[] = [];
    const { button, answers } = show(
      { kind: "write", path: "a.txt", before: null, after: "x", agent: "A" },
      { onAlways: () => calls.push("always"), onStop: () => calls.push("stop") },
    );
    act(() => button("Annulla tutto")!.click());
    act(() => button("Approva sempre")!.click());
    expect(calls).toEqual(["stop", "always"]);
    expect(answers).toEqual([true]);
  });

  it("folds long unchanged runs", () => {
    const lines = (n: number) => Array.from({ length: n }, (_, i) => `l${i}`).join("\n");
    const rows = diffRows(`${lines(12)}\nold\n`, `${lines(12)}\nnew\n`);
    expect(rows.map((r) => (r.kind === "same" ? r.text : `${r.kind}:${r.text}`))).toEqual([
      "l0",
      "l1",
      "l2",
      "fold:… 6 righe invariate …",
      "l9",
      "l10",
      "l11",
      "del:old",
      "add:new",
    ]);
  });
});
