// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import type { BackendFacade } from "../../backend/types";
import { useFolderContext } from "./useFolderContext";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  document.body.innerHTML = "";
});

/** A backend whose folders are all empty (or missing). */
const emptyBackend = {
  listDir: () => Promise.reject(new Error("assente")),
  findAgentsMd: () => Promise.resolve([]),
} as unknown as BackendFacade;

describe("the work folder's context", () => {
  it("of a chat with no commands and no work folder draws the page once, not again when read", async () => {
    let draws = 0;
    function Page() {
      draws++;
      const folder = useFolderContext(emptyBackend, undefined);
      return <p>{`${folder.commands.length} ${folder.agents.length}`}</p>;
    }
    const container = document.createElement("div");
    document.body.append(container);
    const root = createRoot(container);
    await act(async () => root.render(<Page />));
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(container.textContent).toBe("0 0");
    expect(draws).toBe(1);
    act(() => root.unmount());
  });
});
