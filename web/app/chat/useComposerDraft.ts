// The composer's parts read the draft through these hooks: the field redraws on every
// keystroke, the control bar only when the text turns blank or not.
import { useCallback, useSyncExternalStore } from "react";
import type { ComposerDraft, DraftState } from "./composerDraft";

export function useDraft(draft: ComposerDraft): DraftState {
  const subscribe = useCallback((listener: () => void) => draft.subscribe(listener), [draft]);
  return useSyncExternalStore(subscribe, () => draft.current());
}

export function useDraftBlank(draft: ComposerDraft): boolean {
  const subscribe = useCallback((listener: () => void) => draft.subscribe(listener), [draft]);
  return useSyncExternalStore(subscribe, () => draft.isBlank());
}
