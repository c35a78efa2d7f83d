// What an MCP tool answered, as the model reads it: text pieces joined, images set apart,
// pretty-printed JSON made compact when that loses nothing.

export interface ToolImage {
  mime: string;
  /** Standard Base64. */
  data: string;
}

export interface McpToolResult {
  /** Never empty. */
  text: string;
  /** True only when the server marked the result as an error. */
  isError: boolean;
  /** Present only when there is at least one. */
  images?: ToolImage[];
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function textOf(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function convertToolResult(result: unknown): McpToolResult {
  const record = isObject(result) ? result : {};
  const pieces: string[] = [];
  const images: ToolImage[] = [];
  for (const item of Array.isArray(record.content) ? record.content : []) {
    const element = isObject(item) ? item : {};
    switch (element.type) {
      case "text":
        pieces.push(textOf(element.text));
        break;
      case "resource": {
        const resource = isObject(element.resource) ? element.resource : {};
        pieces.push(typeof resource.text === "string" ? resource.text : `[risorsa ${textOf(resource.uri)}]`);
        break;
      }
      case "image": {
        const mime = textOf(element.mimeType);
        pieces.push(`[immagine ${mime}]`);
        const data = textOf(element.data);
        if (data !== "" && mime !== "") images.push({ mime, data });
        break;
      }
      default:
        pieces.push(JSON.stringify(item));
    }
  }
  let text = pieces.join("\n").trim();
  if (text === "" && record.structuredContent !== undefined) text = JSON.stringify(record.structuredContent, null, 2);
  if (text === "") text = "(nessun contenuto)";
  const converted: McpToolResult = { text, isError: record.isError === true };
  if (images.length > 0) converted.images = images;
  return converted;
}

/** Numbers that JSON.parse would round: compacting must not change what the server said. */
const LOSSY_NUMBER = /\d{16,}|\d[eE.]\d{15,}|\d[eE]\+?\d{3,}/;

/** Pretty-printed JSON without a lossy number, written compactly; any other text unchanged. */
export function compactJson(text: string): string {
  if (!/^\s*[{[]/.test(text) || !/\n\s/.test(text)) return text;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return text;
  }
  if (LOSSY_NUMBER.test(text)) return text;
  return JSON.stringify(value);
}
