// The page's entry to its host. The variant is fixed when this module loads: the desktop
// facade when the shell's internals object is present, the browser preview otherwise.

import { createDesktopBackend, shellTransport } from "./desktop";
import { shellInternals } from "./shell";
import type { BackendFacade } from "./types";

export type * from "./types";
export { base64ToBytes, bytesToBase64 } from "./base64";
export { windowedRun } from "./shell";

const insideDesktop = shellInternals() !== undefined;
let backend: Promise<BackendFacade> | undefined;

// The browser's stand-in is read only outside the program.
async function previewBackend(): Promise<BackendFacade> {
  const { createMemoryStorage, createPreviewBackend } = await import("./preview");
  return createPreviewBackend(typeof localStorage === "undefined" ? createMemoryStorage() : localStorage);
}

/** The one facade of this page; every call answers the same object. */
export function getBackend(): Promise<BackendFacade> {
  backend ??= Promise.resolve().then(() => (insideDesktop ? createDesktopBackend(shellTransport()) : previewBackend()));
  return backend;
}
