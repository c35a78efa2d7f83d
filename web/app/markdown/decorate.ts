// What a rendered Markdown container gets after each render: a head with the language and a
// copy button on every code block, a scrolling box around every table, links whose tooltip is
// the address they lead to, and click handling that never lets a link navigate the page.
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
  // The answer's own title could name any address: the tooltip is the real one.
  for (const link of container.querySelectorAll("a")) {
    const href = link.getAttribute("href");
    if (href === null) link.removeAttribute("title");
    else link.title = linkAddress(href);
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

/** The address a link leads to, as the person should read it: an outside host in its ASCII form. */
export function linkAddress(href: string): string {
  const trimmed = href.trim();
  if (!/^(https?:|mailto:)/i.test(trimmed)) return trimmed;
  try {
    return new URL(trimmed).href;
  } catch {
    return trimmed;
  }
}

const SCHEME = /^[a-z][a-z\d+.-]*:/i;
const EMAIL = /^[^\s@/:]+@[^\s@/:]+\.[^\s@/:]+$/;
const DOMAIN = /^(?:[^\s./:?#@]+\.)+([a-z\u00a1-\uffff]{2,})\.?(?::\d+)?(?:[/?#]\S*)?$/iu;
// Names a model gives files ("main.py", "README.md") read as file names, not as hosts.
const FILE_ENDINGS = new Set(
  "md mdx txt py js mjs cjs ts tsx jsx json html htm css scss sh bash c h cc cpp hpp rs go java kt rb php yml yaml toml xml csv pdf png jpg jpeg gif svg webp lock log ini cfg conf zip gz tar tgz exe dll so vue swift sql env bak tmp doc docx xls xlsx odt ods".split(
    " ",
  ),
);

/** How an address compares: scheme (when `withScheme`), host, path, query and fragment. */
function addressKey(url: URL, withScheme: boolean): string {
  if (url.protocol === "mailto:") return `mailto:${url.pathname.toLowerCase()}`;
  const path = url.pathname === "/" ? "" : url.pathname;
  return `${withScheme ? url.protocol : ""}//${url.host}${path}${url.search}${url.hash}`;
}

/**
 * True when the visible text of a link reads as an address and is not the address `url` leads
 * to (text "https://bank.example" over a link to another host, say).
 */
export function misleadingText(text: string, url: string): boolean {
  const shown = text.trim();
  let target: URL;
  try {
    target = new URL(url.trim());
  } catch {
    return false;
  }
  let read: URL;
  let withScheme = true;
  try {
    if (EMAIL.test(shown) && !SCHEME.test(shown)) read = new URL(`mailto:${shown}`);
    else if (/^(https?:\/\/|mailto:)\S+$/i.test(shown)) read = new URL(shown);
    else if (DOMAIN.test(shown) && !FILE_ENDINGS.has(DOMAIN.exec(shown)![1]!.toLowerCase())) {
      read = new URL(`http://${shown}`);
      withScheme = false;
    } else return false;
  } catch {
    // Reads as an address but is none a browser would open: not the one the link leads to.
    return true;
  }
  if ((read.protocol === "mailto:") !== (target.protocol === "mailto:")) return true;
  return addressKey(read, withScheme) !== addressKey(target, withScheme);
}

export interface ClickHandlers {
  openUrl(url: string): void;
  copyText(text: string): Promise<void>;
  /** Asks whether to open `address` although the link's text shows `shown`. */
  confirmLink(shown: string, address: string): Promise<boolean>;
}

const confirmTimers = new WeakMap<Element, ReturnType<typeof setTimeout>>();

/**
 * Handles a click inside a rendered container, with any button or key held (a middle click
 * comes as "auxclick"); answers whether it was one of ours.
 */
export function handleRenderedClick(event: MouseEvent, container: HTMLElement, handlers: ClickHandlers): boolean {
  const target = event.target instanceof Element ? event.target : null;
  if (!target || !container.contains(target)) return false;
  const copy = target.closest("button.code-copy");
  if (copy && event.button === 0) {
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
    if (!url) return true;
    const shown = link.textContent ?? "";
    if (!misleadingText(shown, url)) handlers.openUrl(url);
    else
      void handlers.confirmLink(shown.trim(), linkAddress(url)).then(
        (yes) => yes && handlers.openUrl(url),
        () => undefined,
      );
    return true;
  }
  return false;
}
