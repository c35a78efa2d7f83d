// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { createApprovals, type Approvals, type ApprovalRequest, type ConfirmOptions } from "../tools/approvals";
import { loadCommandGuard } from "../tools/commandGuard";
import { ApprovalDialog, diffRows } from "./ApprovalDialog";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const guard = loadCommandGuard();

afterEach(() => {
  document.body.innerHTML = "";
});

/** Asks the service and shows its waiting request as the layout does. */
async function show(
  request: ApprovalRequest,
  options: ConfirmOptions = {},
  approvals: Approvals = createApprovals({ guard }),
) {
  const answers: boolean[] = [];
  void approvals.confirm(request, options).then((v) => answers.push(v));
  await guard;
  await new Promise((r) => setTimeout(r, 0));
  const container = document.createElement("div");
  document.body.append(container);
  act(() => createRoot(container).render(<ApprovalDialog pending={approvals.queue()[0]} />));
  const button = (label: string) => [...container.querySelectorAll("button")].find((b) => b.textContent === label);
  const tick = () => act(() => container.querySelector<HTMLInputElement>("input[type=checkbox]")!.click());
  const settled = () => new Promise((r) => setTimeout(r, 0));
  return { container, answers, button, tick, approvals, settled };
}

describe("approval dialog", () => {
  it("a destructive command warns, focuses Rifiuta and offers no Approva sempre", async () => {
    for (const command of ["git reset --hard HEAD", "rm${IFS}-rf${IFS}victim"]) {
      const { container, button } = await show({ kind: "command", command, cwd: "/w" }, { onAlways: () => undefined });
      expect(container.textContent).toContain("Comando distruttivo");
      expect(document.activeElement?.textContent).toBe("Rifiuta");
      expect(button("Approva sempre")).toBeUndefined();
      expect(container.querySelector("input[type=checkbox]")).toBeNull();
      document.body.innerHTML = "";
    }
  });

  it("a ticked simple command joins the allow list only when approved", async () => {
    const approvals = createApprovals({ guard });
    const first = await show({ kind: "command", command: "git status", cwd: "/w" }, {}, approvals);
    expect(first.container.textContent).toContain("Consenti sempre i comandi che iniziano con «git»");
    first.tick();
    act(() => first.button("Esegui")!.click());
    await first.settled();
    expect(approvals.allowed()).toEqual(["cmd:git"]);
    const mcp = await show({ kind: "mcp", server: "s", tool: "t", args: { a: 1 } }, {}, approvals);
    mcp.tick();
    act(() => mcp.button("Rifiuta")!.click());
    await mcp.settled();
    expect(mcp.answers).toEqual([false]);
    expect(approvals.allowed()).toEqual(["cmd:git"]);
  });

  it("offers no check box for a command that is not simple", async () => {
    const { container } = await show({ kind: "command", command: ". ./script.sh", cwd: "/w" });
    expect(container.textContent).not.toContain("Comando distruttivo");
    expect(container.querySelector("input[type=checkbox]")).toBeNull();
  });

  it("Approva sempre switches the chat first, Annulla tutto only stops", async () => {
    const calls: string[] = [];
    const { button, answers, settled } = await show(
      { kind: "write", path: "a.txt", before: null, after: "x", agent: "A" },
      { onAlways: () => calls.push("always"), onStop: () => calls.push("stop") },
    );
    act(() => button("Annulla tutto")!.click());
    act(() => button("Approva sempre")!.click());
    await settled();
    expect(calls).toEqual(["stop", "always"]);
    expect(answers).toEqual([true]);
  });

  // The warning alone does not say where the character is: the arguments themselves, as the
  // server will get them, show it as a mark, and so do the server's and the tool's names.
  it.each(["202E", "200B", "2066", "FEFF", "00A0"])(
    "marks a hidden character (U+%s) in an MCP call's arguments, server and tool",
    async (hex) => {
      const c = String.fromCodePoint(parseInt(hex, 16));
      const { container } = await show({
        kind: "mcp",
        server: `files${c}`,
        tool: `write${c}`,
        args: { path: `fattura${c}gnp.sh`, nested: [{ text: `a${c}b` }] },
      });
      const shown = container.querySelector(".approval-wrap code")!.textContent;
      expect(shown).toContain(`"path": "fattura⟨U+${hex}⟩gnp.sh"`);
      expect(shown).toContain(`"text": "a⟨U+${hex}⟩b"`);
      expect(container.querySelector(".approval-body > div")!.textContent).toBe(
        `Server: files⟨U+${hex}⟩ · Strumento: write⟨U+${hex}⟩`,
      );
      expect(container.querySelector(".approval-dialog")!.textContent).not.toContain(c);
      expect(container.querySelector("[role=alert]")?.textContent).toContain("caratteri invisibili");
    },
  );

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
