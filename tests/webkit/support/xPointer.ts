// Clicks as the X server delivers them, through xdotool on the session's own display. The
// WebDriver server's pointer actions send a middle button's release as the main button's, so
// a middle click (the one that fires "auxclick") needs the real thing.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { WebElement } from "selenium-webdriver";
import { groupMembers } from "../../support/xvfbGroup";
import type { GuiSession } from "./session";

export type XButton = "left" | "middle";
export type XModifier = "ctrl" | "shift";

/** DISPLAY and XAUTHORITY as xvfb-run handed them to the session's processes. */
function displayOf(gui: GuiSession): Record<string, string> {
  for (const { pid } of groupMembers(gui.group)) {
    try {
      const env = Object.fromEntries(
        readFileSync(`/proc/${pid}/environ`, "utf8")
          .split("\0")
          .filter((entry) => entry.includes("="))
          .map((entry) => [entry.slice(0, entry.indexOf("=")), entry.slice(entry.indexOf("=") + 1)]),
      );
      if (env.DISPLAY) return { DISPLAY: env.DISPLAY, ...(env.XAUTHORITY ? { XAUTHORITY: env.XAUTHORITY } : {}) };
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  throw new Error("no display found in the session's processes");
}

/** Clicks the middle of `element` with `button`, holding `modifiers`, as a person would. */
export async function xClick(
  gui: GuiSession,
  element: WebElement,
  button: XButton,
  modifiers: XModifier[] = [],
): Promise<void> {
  const at = await gui.run<{ x: number; y: number }>(
    `const r = arguments[0].getBoundingClientRect();
     return { x: Math.round(window.screenX + r.left + r.width / 2), y: Math.round(window.screenY + r.top + r.height / 2) };`,
    element,
  );
  const env = { ...process.env, ...displayOf(gui) };
  // The tooltip of the link hovered last is a window of its own that may lie over this one:
  // the pointer first leaves for the screen's far corner, where the tooltip goes away.
  const [width, height] = execFileSync("xdotool", ["getdisplaygeometry"], { env, timeout: 10_000 })
    .toString()
    .trim()
    .split(/\s+/)
    .map(Number);
  const args = ["mousemove", "--sync", String(width - 1), String(height - 1), "sleep", "0.5"];
  args.push("mousemove", "--sync", String(at.x), String(at.y));
  for (const key of modifiers) args.push("keydown", key);
  args.push("click", button === "left" ? "1" : "2");
  for (const key of [...modifiers].reverse()) args.push("keyup", key);
  execFileSync("xdotool", args, { env, timeout: 10_000 });
}

/** Clicks the main button at `x`, `y` of the screen (a native box's button, say), as a person would. */
export function xClickAt(gui: GuiSession, x: number, y: number): void {
  const env = { ...process.env, ...displayOf(gui) };
  execFileSync("xdotool", ["mousemove", "--sync", String(x), String(y), "click", "1"], { env, timeout: 10_000 });
}

/**
 * The whole screen as the X server shows it, into test-results/<name>.png: native windows
 * (message boxes) included, taken without asking the WebDriver server anything.
 */
export function xScreenshot(gui: GuiSession, name: string): void {
  const env = { ...process.env, ...displayOf(gui) };
  mkdirSync("test-results", { recursive: true });
  execFileSync("import", ["-window", "root", join("test-results", `${name}.png`)], { env, timeout: 30_000 });
}
