// A start-up failure on request, for the screen tests of the start-up error: honoured only in
// the browser preview, and only once (the key is removed when read), so the retry succeeds.

export const FAIL_START_KEY = "pelmora-test:fail-start";
export const SIMULATED_FAILURE = "Caricamento simulato non riuscito (anteprima)";

export function takePreviewStartFault(desktop: boolean): void {
  if (desktop || typeof localStorage === "undefined") return;
  if (localStorage.getItem(FAIL_START_KEY) === null) return;
  localStorage.removeItem(FAIL_START_KEY);
  throw new Error(SIMULATED_FAILURE);
}
