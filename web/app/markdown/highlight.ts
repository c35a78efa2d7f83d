// Syntax colouring of source text: one highlight.js instance for the page, with the common
// language set plus a few that answers about systems work often use.
import hljs from "highlight.js/lib/common";
import dockerfile from "highlight.js/lib/languages/dockerfile";
import dos from "highlight.js/lib/languages/dos";
import nginx from "highlight.js/lib/languages/nginx";
import powershell from "highlight.js/lib/languages/powershell";

hljs.registerLanguage("dockerfile", dockerfile);
hljs.registerLanguage("dos", dos);
hljs.registerLanguage("nginx", nginx);
hljs.registerLanguage("powershell", powershell);

/** Languages tried when a block names none (or one the highlighter does not know). */
export const DETECTED_LANGUAGES = [
  "bash",
  "c",
  "cpp",
  "csharp",
  "css",
  "go",
  "java",
  "javascript",
  "json",
  "kotlin",
  "php",
  "powershell",
  "python",
  "ruby",
  "rust",
  "scss",
  "sql",
  "swift",
  "typescript",
  "xml",
  "yaml",
];

/** Above this length detection costs too much; the code is only escaped. */
export const MAX_DETECTED_LENGTH = 20_000;
/** Detection results below this relevance are guesses and are not used. */
export const MIN_DETECTED_RELEVANCE = 5;

/** Escapes the three characters that could open markup; quotes are left as they are. */
export function escapeHtml(text: string): string {
  return text.replaceAll("&", "&amp;").replaceAll("<", "&lt;").replaceAll(">", "&gt;");
}

/** HTML of the code coloured in its language, by detection, or plainly escaped. */
export function highlightCode(code: string, language: string): string {
  if (language && hljs.getLanguage(language)) {
    return hljs.highlight(code, { language, ignoreIllegals: true }).value;
  }
  if (code.length <= MAX_DETECTED_LENGTH) {
    const guess = hljs.highlightAuto(code, DETECTED_LANGUAGES);
    if (guess.relevance >= MIN_DETECTED_RELEVANCE) return guess.value;
  }
  return escapeHtml(code);
}
