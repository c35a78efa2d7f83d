// The "@" and "/" menu over the word under the caret: the work folder's files are read from
// the first "@" typed there (as far as each typed word needs, and ahead in the background), the
// items are ranked when the word changes or a page read changes them, and the highlight goes
// back to the top for each new word.
import { useEffect, useMemo, useState } from "react";
import type { Features } from "../../storage/config";
import type { CustomCommand } from "../../chat/customCommands";
import { mentionFiles } from "../../chat/mentionFiles";
import type { PathLister } from "../../storage/listing";
import { activeToken, composerMenu, MENU_LIMIT, type ComposerMenu } from "./composerMenu";
import type { DraftState } from "./composerDraft";

export interface MenuInputs {
  backend: PathLister;
  features: Features | undefined;
  workFolder: string | undefined;
  commands: readonly CustomCommand[];
}

export function useComposerMenu(draft: DraftState, inputs: MenuInputs) {
  const { backend, features, workFolder, commands } = inputs;
  // One reader per folder: what it has read stays for the next words typed there.
  const reader = useMemo(() => (workFolder ? mentionFiles(backend, workFolder) : null), [backend, workFolder]);
  // Counts the pages read that changed the files the word is offered: each draws the menu again.
  const [pages, setPages] = useState(0);

  const token = activeToken(draft.text, draft.caret, draft.menuHidden);
  const kind = token?.kind;
  const start = token?.start;
  const query = token?.query;
  useEffect(() => {
    if (kind !== "@" || !reader || query === undefined) return;
    reader.readAhead();
    let offered = reader.offer(query, MENU_LIMIT);
    const unwatch = reader.watch(() => {
      const now = reader.offer(query, MENU_LIMIT);
      if (now === offered) return;
      offered = now;
      setPages((n) => n + 1);
    });
    const stop = new AbortController();
    reader.readFor(query, MENU_LIMIT, () => undefined, stop.signal).catch(() => undefined);
    return () => {
      stop.abort();
      unwatch();
    };
  }, [kind, query, reader]);

  const offerFiles = reader?.offer;
  const menu: ComposerMenu | null = useMemo(
    () =>
      kind === undefined || start === undefined || query === undefined
        ? null
        : composerMenu({ kind, start, query }, { features, workFolder, offerFiles, commands }),
    // `pages` stands for the files read: the ranking itself is kept by the reader.
    [kind, start, query, features, workFolder, offerFiles, commands, pages],
  );

  const [cursor, setCursor] = useState(0);
  const menuKey = menu ? `${menu.token.kind}${menu.token.query}` : "";
  useEffect(() => setCursor(0), [menuKey]);
  return { menu, cursor, setCursor };
}
