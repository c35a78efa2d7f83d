// The open record of a list + editor page: its working copy, the form's error and "saved" flag,
// and the form pane, brought into view when a record opens.
import { useRef, useState } from "react";

import { errorMessage } from "../../backend/errors";
import { useSavedFlag } from "./useSaved";

export function useDraftEditor<T extends { id: string }>() {
  const [draft, setDraft] = useState<T | null>(null);
  const [error, setError] = useState("");
  const [saved, markSaved, clearSaved] = useSavedFlag();
  const form = useRef<HTMLDivElement>(null);

  const open = (record: T) => {
    setDraft(record);
    setError("");
    clearSaved();
    requestAnimationFrame(() => form.current?.scrollIntoView?.({ block: "nearest", behavior: "smooth" }));
  };
  const edit = (next: T) => {
    setDraft(next);
    clearSaved();
  };
  /** Deletes the open record, closes the form and reloads the list; a failure shows in the form. */
  const remove = async (deleteRecord: (id: string) => Promise<unknown>, reload: () => Promise<unknown>) => {
    if (!draft) return;
    try {
      await deleteRecord(draft.id);
      setDraft(null);
      await reload();
    } catch (err) {
      setError(errorMessage(err));
    }
  };
  return { draft, setDraft, error, setError, saved, markSaved, form, open, edit, remove };
}
