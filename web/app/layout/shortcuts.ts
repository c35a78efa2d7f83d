// Keyboard shortcuts of the frame.

/** Ctrl+B or Cmd+B, without Shift or Alt and not repeated: show or hide the chat list. */
export function isSidebarShortcut(
  e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "shiftKey" | "altKey" | "repeat">,
): boolean {
  return (e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && !e.repeat && e.key.toLowerCase() === "b";
}
