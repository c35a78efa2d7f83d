// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { accentStyleText } from "../../storage/accents";
import { applyAccent } from "./applyAccent";

describe("applyAccent", () => {
  it("adds one style element at the end of the head, and removes it for indigo or none", () => {
    const style = () => document.querySelectorAll("#pelmora-accent");
    applyAccent("ocean");
    document.head.appendChild(document.createElement("link"));
    applyAccent("coral");
    expect(style()).toHaveLength(1);
    expect(document.head.lastElementChild?.id).toBe("pelmora-accent");
    expect(style()[0].textContent).toBe(accentStyleText("coral"));
    applyAccent("indigo");
    expect(style()).toHaveLength(0);
    applyAccent("teal");
    applyAccent(undefined);
    expect(style()).toHaveLength(0);
  });
});
