// The send path's code is read with the first keystroke of a draft, so that the send does not
// wait for it, while a window where nobody writes never reads it. A load that fails is shown
// by the send itself.
import { useEffect } from "react";
import { loadSendPath } from "../../chat/sendPathLoad";
import type { ComposerDraft } from "./composerDraft";

export function warmSendPathOnFirstText(draft: ComposerDraft, load: () => Promise<unknown> = loadSendPath): () => void {
  let done = false;
  const stop = draft.subscribe(() => {
    if (done || draft.isBlank()) return;
    done = true;
    stop();
    load().catch(() => undefined);
  });
  return () => {
    done = true;
    stop();
  };
}

export function useSendPathWarmUp(draft: ComposerDraft): void {
  useEffect(() => warmSendPathOnFirstText(draft), [draft]);
}
