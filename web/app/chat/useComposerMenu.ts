// The "@" and "/" menu over the word under the caret: the work folder's files are read from
// the first "@" typed there, as far as each typed word needs, the items are ranked only when
// the word changes, and the highlight goes back to the top for each new word.
import { useEffect, useMemo, useState } from "react";
import type { Features } from "../../storage/config";
import type { CustomCommand } from "../../chat/customCommands";
import { mentionFiles } from "../../chat/mentionFiles";
import type { Lister } from "../../storage/listing";
import { activeToken, composerMenu, MENU_LIMIT, type ComposerMenu } from "./composerMenu";
import type { DraftState } from "./composerDraft";

export interface MenuInputs {
  backend: Lister;
  features: Features | undefined;
  workFolder: string | undefined;
  commands: readonly CustomCommand[];
}

export function useComposerMenu(draft: DraftState, inputs: MenuInputs) {
  const { backend, features, workFolder, commands } = inputs;
  // One reader per folder: what it has read stays for the next words typed there.
  const reader = useMemo(() => (workFolder ? mentionFiles(backend, workFolder) : null), [backend, workFolder]);
  // The listing belongs to the folder it was made for; another folder starts unlisted.
  const [listing, setListing] = useState<{ folder: string; files: readonly string[] } | null>(null);
  const folderFiles = listing && listing.folder === workFolder ? listing.files : undefined;

  const token = activeToken(draft.text, draft.caret, draft.menuHidden);
  const kind = token?.kind;
  const start = token?.start;
  const query = token?.query;
  useEffect(() => {
    if (kind !== "@" || !reader || !workFolder || query === undefined) return;
    const stop = new AbortController();
    reader
      .readFor(query, MENU_LIMIT, (files) => setListing({ folder: workFolder, files }), stop.signal)
      .catch(() => undefined);
    return () => stop.abort();
  }, [kind, query, reader, workFolder]);

  const menu: ComposerMenu | null = useMemo(
    () =>
      kind === undefined || start === undefined || query === undefined
        ? null
        : composerMenu({ kind, start, query }, { features, workFolder, folderFiles, commands }),
    [kind, start, query, features, workFolder, folderFiles, commands],
  );

  const [cursor, setCursor] = useState(0);
  const menuKey = menu ? `${menu.token.kind}${menu.token.query}` : "";
  useEffect(() => setCursor(0), [menuKey]);
  return { menu, cursor, setCursor };
}
