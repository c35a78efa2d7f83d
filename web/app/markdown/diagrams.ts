// Diagrams in rendered Markdown. mermaid is large, so it loads on the first diagram only
// and once per page; what it draws is sanitised like everything else we render.
import DOMPurify from "dompurify";

export interface DiagramRenderer {
  render(id: string, text: string): Promise<{ svg: string }>;
}

let loading: Promise<DiagramRenderer> | undefined;
let counter = 0;

function prefersDark(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches;
}

/** The page's one mermaid, set up on first use; concurrent callers share the loading. */
export function loadMermaid(): Promise<DiagramRenderer> {
  loading ??= import("mermaid").then(({ default: mermaid }) => {
    mermaid.initialize({
      startOnLoad: false,
      theme: prefersDark() ? "dark" : "neutral",
      securityLevel: "strict",
      fontFamily: "Inter Variable, sans-serif",
      htmlLabels: false,
      flowchart: { htmlLabels: false },
      suppressErrorRendering: true,
    });
    return mermaid;
  });
  return loading;
}

/**
 * mermaid puts a <style> in its SVG, and a style element applies to the whole page. Only rules
 * scoped to this diagram's id (and keyframes) stay, so a diagram cannot restyle the app.
 */
export function scopeDiagramStyles(box: Element, id: string): void {
  const scoped = new RegExp(`^#${id}(?![\\w-])`);
  for (const style of box.querySelectorAll("style")) {
    let kept = "";
    try {
      const sheet = new CSSStyleSheet();
      sheet.replaceSync(style.textContent ?? "");
      for (const rule of sheet.cssRules) {
        const selectors = rule instanceof CSSStyleRule ? rule.selectorText.split(",").map((s) => s.trim()) : null;
        if (
          selectors?.every((s) => scoped.test(s)) ||
          (typeof CSSKeyframesRule !== "undefined" && rule instanceof CSSKeyframesRule)
        )
          kept += rule.cssText + "\n";
      }
    } catch {
      kept = "";
    }
    style.textContent = kept;
  }
}

/** Replaces every mermaid block in the container by its drawing; a failing one stays as code. */
export async function drawDiagrams(
  container: HTMLElement,
  load: () => Promise<DiagramRenderer> = loadMermaid,
): Promise<void> {
  const blocks = [...container.querySelectorAll("pre > code.language-mermaid")];
  if (blocks.length === 0) return;
  let mermaid: DiagramRenderer;
  try {
    mermaid = await load();
  } catch {
    return;
  }
  for (const code of blocks) {
    const id = `diagram-${++counter}`;
    try {
      const { svg } = await mermaid.render(id, code.textContent ?? "");
      const pre = code.parentElement!;
      // The text may have changed while mermaid worked; a block no longer shown is left alone.
      if (!container.contains(pre)) continue;
      const box = container.ownerDocument.createElement("div");
      box.className = "diagram";
      box.innerHTML = DOMPurify.sanitize(svg, { USE_PROFILES: { svg: true, svgFilters: true, html: true } });
      scopeDiagramStyles(box, id);
      const wrap = pre.parentElement?.classList.contains("code-wrap") ? pre.parentElement : pre;
      wrap.replaceWith(box);
    } catch {
      // mermaid may leave its scratch element behind after a syntax error.
      container.ownerDocument.getElementById(`d${id}`)?.remove();
    }
  }
}
