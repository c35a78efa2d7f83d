// What a rendered answer may hold: an allow list suited to reading text, code, tables, images
// and formulas. Nothing here can take input, open over the page (popovers, dialogs, media
// controls with their full-screen button), take the focus or join the page's Tab order; the
// style an answer writes stays in its own box (markdown.css contains it) and never fixes or
// sticks an element to the window.
import type { Config } from "dompurify";

const HTML_TAGS = [
  "a",
  "abbr",
  "b",
  "bdi",
  "bdo",
  "blockquote",
  "br",
  "caption",
  "cite",
  "code",
  "col",
  "colgroup",
  "dd",
  "del",
  "details",
  "dfn",
  "div",
  "dl",
  "dt",
  "em",
  "figcaption",
  "figure",
  "h1",
  "h2",
  "h3",
  "h4",
  "h5",
  "h6",
  "hr",
  "i",
  "img",
  "ins",
  "kbd",
  "li",
  "mark",
  "ol",
  "p",
  "pre",
  "q",
  "rp",
  "rt",
  "ruby",
  "s",
  "samp",
  "small",
  "span",
  "strong",
  "sub",
  "summary",
  "sup",
  "table",
  "tbody",
  "td",
  "tfoot",
  "th",
  "thead",
  "time",
  "tr",
  "u",
  "ul",
  "var",
  "wbr",
];

/** The shapes formulas draw (roots, arrows, braces). */
const SVG_TAGS = ["svg", "g", "path", "line", "rect", "circle", "ellipse", "polyline", "polygon"];

const MATHML_TAGS = [
  "math",
  "semantics",
  "annotation",
  "mrow",
  "mi",
  "mn",
  "mo",
  "ms",
  "mtext",
  "mspace",
  "msup",
  "msub",
  "msubsup",
  "mfrac",
  "msqrt",
  "mroot",
  "mover",
  "munder",
  "munderover",
  "mmultiscripts",
  "mprescripts",
  "none",
  "mtable",
  "mtr",
  "mtd",
  "mlabeledtr",
  "mstyle",
  "mpadded",
  "mphantom",
  "menclose",
  "merror",
];

const HTML_ATTRIBUTES = [
  "href",
  "src",
  "alt",
  "title",
  "class",
  "style",
  "width",
  "height",
  "align",
  "valign",
  "colspan",
  "rowspan",
  "scope",
  "abbr",
  "span",
  "start",
  "reversed",
  "type",
  "open",
  "datetime",
  "cite",
  "lang",
  "dir",
  "aria-hidden",
];

const SVG_ATTRIBUTES = [
  "xmlns",
  "viewbox",
  "preserveaspectratio",
  "d",
  "x",
  "y",
  "x1",
  "x2",
  "y1",
  "y2",
  "cx",
  "cy",
  "r",
  "rx",
  "ry",
  "points",
  "fill",
  "stroke",
  "stroke-width",
  "stroke-linecap",
  "stroke-linejoin",
  "transform",
];

const MATHML_ATTRIBUTES = [
  "display",
  "encoding",
  "mathvariant",
  "mathcolor",
  "mathbackground",
  "mathsize",
  "accent",
  "accentunder",
  "stretchy",
  "fence",
  "separator",
  "separators",
  "lspace",
  "rspace",
  "minsize",
  "maxsize",
  "largeop",
  "movablelimits",
  "symmetric",
  "form",
  "linethickness",
  "depth",
  "voffset",
  "scriptlevel",
  "displaystyle",
  "notation",
  "rowspacing",
  "columnspacing",
  "columnalign",
  "rowalign",
  "columnlines",
  "rowlines",
  "frame",
  "framespacing",
  "equalrows",
  "equalcolumns",
];

/** Attributes that only mean something on one element; anywhere else they go. */
const ONLY_ON: Record<string, string> = { href: "A", src: "IMG" };

/** Positions that tie an element to the window or the scrolling list instead of its place in the text. */
const LOOSE_POSITIONS = new Set(["fixed", "sticky", "-webkit-sticky"]);

export const ANSWER_POLICY: Config = {
  ALLOWED_TAGS: ["#text", ...HTML_TAGS, ...SVG_TAGS, ...MATHML_TAGS],
  ALLOWED_ATTR: [...HTML_ATTRIBUTES, ...SVG_ATTRIBUTES, ...MATHML_ATTRIBUTES],
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  ALLOW_UNKNOWN_PROTOCOLS: false,
};

interface AttributeCheck {
  attrName: string;
  keepAttr: boolean;
}

/** Drops `href` and `src` from elements they do not belong to (a MathML or SVG link, say). */
export function checkAttribute(node: Element, data: AttributeCheck): void {
  const owner = ONLY_ON[data.attrName];
  if (owner !== undefined && node.nodeName.toUpperCase() !== owner) data.keepAttr = false;
}

/** Takes fixed and sticky positions out of an element's own style, as the engine reads it. */
export function loosenStyle(node: Element): void {
  const style = (node as HTMLElement).style as CSSStyleDeclaration | undefined;
  if (!style || !node.hasAttribute("style")) return;
  if (LOOSE_POSITIONS.has(style.getPropertyValue("position").trim().toLowerCase())) style.removeProperty("position");
  if (style.length === 0) node.removeAttribute("style");
}
