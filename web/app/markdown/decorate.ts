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

// The mapping the URL parser applies to a host before it compares anything: compatibility
// forms (full-width letters, digits, colons and slashes) to their plain ones, the ideographic
// and full-width full stops to a dot, and what draws nothing dropped. A text is read after it,
// so "banca。example" and "https：//banca.example" read as the addresses they lead a browser to.
const LABEL_DOTS = /[\u3002\uff0e\uff61]/gu;
const DRAWS_NOTHING = /\p{Default_Ignorable_Code_Point}/gu;
function asParserReads(text: string): string {
  return text.normalize("NFKC").replace(LABEL_DOTS, ".").replace(DRAWS_NOTHING, "");
}

// A run of the characters an address is written with; anything else (blanks, arrows, quotes,
// guillemets) ends it. Brackets and closing punctuation around it are taken off below.
const TOKEN = /[\p{L}\p{N}\p{M}\-._~:/?#[\]@!$&'()*+,;=%]+/gu;
const LEADING = /^[([<'"*_~]+/u;
const TRAILING = /[.,;:!?'"*_~\]>]+$/u;
const WITH_SCHEME = /^[a-z][a-z\d+.-]*:\/\//i;
const MAILTO = /^mailto:/i;
const EMAIL = /^[^\s@/:]+@[^\s@/:]+\.[^\s@/:]+$/u;
// A host of labels with a top-level label of letters (or an IPv4 address, or localhost with
// a port), an optional port and an optional path, query or fragment.
const HOST =
  /^(?:(?:[^\s./:?#@]+\.)+([\p{L}]{2,}|xn--[a-z\d-]+)\.?|(?:\d{1,3}\.){3}\d{1,3}|localhost(?=:\d))(?::\d+)?([/?#]\S*)?$/iu;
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

/** The pieces of `text` that read as an address or a host, as the URL parser maps them. */
export function addressesIn(text: string): string[] {
  const found: string[] = [];
  for (const [raw] of asParserReads(text).matchAll(TOKEN)) {
    let token = raw.replace(LEADING, "");
    // A closing parenthesis belongs to the address only when it opened one.
    for (let before = ""; before !== token;) {
      before = token;
      token = token.replace(TRAILING, "");
      if (token.endsWith(")") && !token.includes("(")) token = token.slice(0, -1);
    }
    if (WITH_SCHEME.test(token) || MAILTO.test(token) || EMAIL.test(token)) found.push(token);
    else {
      const host = HOST.exec(token);
      if (host && !(host[1] && FILE_ENDINGS.has(host[1].toLowerCase()))) found.push(token);
    }
  }
  return found;
}

/** True when `shown` (one piece from `addressesIn`) is not the address or host of `target`. */
function otherThan(shown: string, target: URL): boolean {
  let read: URL;
  try {
    if (EMAIL.test(shown)) read = new URL(`mailto:${shown}`);
    else if (WITH_SCHEME.test(shown) || MAILTO.test(shown)) read = new URL(shown);
    else {
      read = new URL(`http://${shown}`);
      if ((read.protocol === "mailto:") !== (target.protocol === "mailto:")) return true;
      // A host alone names the place; with a path it names the page too.
      const hostOnly = !/[/?#]/.test(shown);
      return hostOnly ? read.host !== target.host : addressKey(read, false) !== addressKey(target, false);
    }
  } catch {
    // Reads as an address but is none a browser would open: not the one the link leads to.
    return true;
  }
  // A name before "@" reads as the host to a person, not to the parser.
  if (read.username !== "" || read.password !== "") return true;
  if ((read.protocol === "mailto:") !== (target.protocol === "mailto:")) return true;
  return addressKey(read, true) !== addressKey(target, true);
}

/**
 * True when the visible text of a link holds, anywhere, something that reads as an address or
 * host other than the one `url` leads to ("Accedi a banca.example" over a link to another
 * host, say), read after the URL parser's own mapping.
 */
export function misleadingText(text: string, url: string): boolean {
  let target: URL;
  try {
    target = new URL(url.trim());
  } catch {
    return false;
  }
  // The text that is the address itself, as an autolink writes it, whatever it holds.
  try {
    const whole = asParserReads(text).trim();
    const read = WITH_SCHEME.test(whole) ? new URL(whole) : null;
    if (read && read.username === "" && addressKey(read, true) === addressKey(target, true)) return false;
  } catch {
    // not one address: read piece by piece
  }
  return addressesIn(text).some((shown) => otherThan(shown, target));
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
