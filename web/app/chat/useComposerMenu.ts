// The "@" and "/" menu over the word under the caret: the work folder's files are listed the
// first time "@" is typed there, the items are ranked only when the word changes, and the
// highlight goes back to the top for each new word.
import { useEffect, useMemo, useState } from "react";
import type { BackendFacade } from "../../backend/types";
import type { Features } from "../../storage/config";
import type { CustomCommand } from "../../chat/customCommands";
import { activeToken, composerMenu, type ComposerMenu } from "./composerMenu";
import type { DraftState } from "./composerDraft";

export interface MenuInputs {
  backend: Pick<BackendFacade, "list">;
  features: Features | undefined;
  workFolder: string | undefined;
  commands: readonly CustomCommand[];
}

/** The files of the work folder for "@", by relative path. */
export async function folderFilePaths(backend: Pick<BackendFacade, "list">, folder: string): Promise<string[]> {
  const entries = await backend.list(folder, "", true);
  return entries.filter((e) => !e.isDir).map((e) => e.path);
}

export function useComposerMenu(draft: DraftState, inputs: MenuInputs) {
  const { backend, features, workFolder, commands } = inputs;
  // The listing belongs to the folder it was made for; another folder starts unlisted.
  const [listing, setListing] = useState<{ folder: string; files: string[] } | null>(null);
  const folderFiles = listing && listing.folder === workFolder ? listing.files : undefined;

  const token = activeToken(draft.text, draft.caret, draft.menuHidden);
  const kind = token?.kind;
  useEffect(() => {
    if (kind !== "@" || !workFolder || folderFiles !== undefined) return;
    setListing({ folder: workFolder, files: [] });
    folderFilePaths(backend, workFolder).then(
      (files) => setListing((now) => (now?.folder === workFolder ? { folder: workFolder, files } : now)),
      () => undefined,
    );
  }, [kind, workFolder, folderFiles, backend]);

  const start = token?.start;
  const query = token?.query;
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
