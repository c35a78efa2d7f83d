// The page's own switches: the message being edited, the changes panel, the shown compaction
// summary, and whether the list follows its bottom. Another chat closes the editor and the
// panel, follows again and puts the focus in the field.
import { useEffect, useRef, useState, type RefObject } from "react";

export function useChatPanels(chatId: string, field: RefObject<HTMLTextAreaElement | null>) {
  const [editing, setEditing] = useState<string | null>(null);
  const [changesOpen, setChangesOpen] = useState(false);
  const [summaryShown, setSummaryShown] = useState(false);
  const following = useRef(true);
  const lastScrollTop = useRef(0);
  useEffect(() => {
    setEditing(null);
    setChangesOpen(false);
    following.current = true;
    field.current?.focus();
  }, [chatId, field]);
  return {
    editing,
    setEditing,
    changesOpen,
    setChangesOpen,
    summaryShown,
    toggleSummary: () => setSummaryShown((shown) => !shown),
    following,
    lastScrollTop,
  };
}
