// What a rendered Markdown container gets after each render: a head with the language and a
// copy button on every code block, a scrolling box around every table, and click handling
// that never lets a link navigate the page.
import { chat } from "../../texts/chat";

/** How long the copy button says "Copiato". */
export const COPY_CONFIRM_MS = 1500;

/** Wraps code blocks and tables not wrapped yet; safe to run again on the same container. */
export function decorateRendered(container: HTMLElement): void {
  const doc = container.ownerDocument;
  for (const pre of container.querySelectorAll("pre")) {
    if (pre.parentElement?.classList.contains("code-wrap")) continue;
    const wrap = doc.createElement("div");
    wrap.className = "code-wrap";
    const head = doc.createElement("div");
    head.className = "code-head";
    const language = doc.createElement("span");
    language.className = "code-lang";
    language.textContent = codeLanguage(pre);
    const copy = doc.createElement("button");
    copy.type = "button";
    copy.className = "code-copy";
    copy.textContent = chat.copy;
    head.append(language, copy);
    pre.replaceWith(wrap);
    wrap.append(head, pre);
  }
  for (const table of container.querySelectorAll("table")) {
    if (table.parentElement?.classList.contains("table-scroll")) continue;
    const scroll = doc.createElement("div");
    scroll.className = "table-scroll";
    table.replaceWith(scroll);
    scroll.append(table);
  }
}

function codeLanguage(pre: Element): string {
  const code = pre.querySelector("code");
  const language = [...(code?.classList ?? [])].find((c) => c.startsWith("language-"))?.slice("language-".length) ?? "";
  return language === "plaintext" ? "" : language;
}

/** Only these links leave the program; every other address does nothing. */
export function openableLink(href: string | null): string | null {
  return href !== null && /^(https?:|mailto:)/i.test(href.trim()) ? href.trim() : null;
}

export interface ClickHandlers {
  openUrl(url: string): void;
  copyText(text: string): Promise<void>;
}

const confirmTimers = new WeakMap<Element, ReturnType<typeof setTimeout>>();

/** Handles a click inside a rendered container; answers whether it was one of ours. */
export function handleRenderedClick(event: MouseEvent, container: HTMLElement, handlers: ClickHandlers): boolean {
  const target = event.target instanceof Element ? event.target : null;
  if (!target || !container.contains(target)) return false;
  const copy = target.closest("button.code-copy");
  if (copy) {
    const code = copy.closest(".code-wrap")?.querySelector("pre")?.textContent ?? "";
    void handlers.copyText(code).then(
      () => {
        copy.textContent = chat.copied;
        clearTimeout(confirmTimers.get(copy));
        confirmTimers.set(
          copy,
          setTimeout(() => (copy.textContent = chat.copy), COPY_CONFIRM_MS),
        );
      },
      () => undefined,
    );
    return true;
  }
  const link = target.closest("a");
  if (link && container.contains(link)) {
    event.preventDefault();
    const url = openableLink(link.getAttribute("href"));
    if (url) handlers.openUrl(url);
    return true;
  }
  return false;
}
