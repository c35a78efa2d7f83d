// The page's entry to its host. The variant is fixed when this module loads: the desktop
// facade when the shell's internals object is present, the browser preview otherwise.

import { createDesktopBackend, shellTransport } from "./desktop";
import { createEarlyAnswers, type EarlyAnswers, type EarlyCall } from "./earlyAnswers";
import { createMemoryStorage, createPreviewBackend } from "./preview";
import { shellInternals } from "./shell";
import type { BackendFacade } from "./types";

export type * from "./types";
export type { EarlyCall } from "./earlyAnswers";
export { base64ToBytes, bytesToBase64 } from "./base64";
export { windowedRun } from "./shell";

const insideDesktop = shellInternals() !== undefined;
let backend: Promise<BackendFacade> | undefined;
let early: EarlyAnswers | undefined;

function desktopTransport(): EarlyAnswers {
  early ??= createEarlyAnswers(shellTransport());
  return early;
}

/**
 * Asks the shell now for calls the page's code will make once it has loaded; the facade hands
 * each answer to the first identical call. Nothing outside the desktop program.
 */
export function askEarly(calls: readonly EarlyCall[]): void {
  if (insideDesktop) desktopTransport().ask(calls);
}

/** Drops the early answers no call has taken. */
export function forgetEarly(): void {
  early?.forget();
}

function previewStorage() {
  return typeof localStorage === "undefined" ? createMemoryStorage() : localStorage;
}

/** The one facade of this page; every call answers the same object. */
export function getBackend(): Promise<BackendFacade> {
  backend ??= Promise.resolve().then(() =>
    insideDesktop ? createDesktopBackend(desktopTransport().transport) : createPreviewBackend(previewStorage()),
  );
  return backend;
}
