// Whether the message list keeps to its end while it grows; read by the chat page's scroll handler.

/**
 * Whether the list follows its bottom after a scroll: on within 80 pixels of the bottom; off
 * only when the user moved up. Rows measured as they appear move the bottom away without any
 * movement up, which must not end following.
 */
export function followsAfterScroll(el: HTMLElement, following: boolean, lastTop: { current: number }): boolean {
  const movedUp = el.scrollTop < lastTop.current;
  lastTop.current = el.scrollTop;
  if (el.scrollHeight - el.scrollTop - el.clientHeight < 80) return true;
  return following && !movedUp;
}
