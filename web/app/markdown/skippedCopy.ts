// A copy takes its text from what the engine has laid out, and a selection that starts or ends
// in a box the engine skipped (`content-visibility: auto`, away from the screen) loses that
// box's text: a selection over such boxes copies the text of the selected range itself.

/** Copies what is selected over `box` as its text and markup; returns the function that stops it. */
export function copySkippedWhole(box: HTMLElement): () => void {
  const document = box.ownerDocument;
  const onCopy = (event: ClipboardEvent) => {
    const selection = document.getSelection();
    if (!event.clipboardData || !selection || selection.rangeCount === 0 || !selection.containsNode(box, true)) return;
    const markup = document.createElement("div");
    for (let i = 0; i < selection.rangeCount; i++) markup.append(selection.getRangeAt(i).cloneContents());
    event.clipboardData.setData("text/plain", selection.toString());
    event.clipboardData.setData("text/html", markup.innerHTML);
    event.preventDefault();
  };
  document.addEventListener("copy", onCopy);
  return () => document.removeEventListener("copy", onCopy);
}
