// inspect_page: serves the work folder with Go Live, opens a page in the hidden inspection
// view and turns its report into a text the model can read.
import { base64ToBytes } from "../backend/base64";
import type { BackendFacade } from "../backend/types";
import type { ImageRef } from "../storage/records";
import { makeToolSpec, rawParam, type ToolEntry } from "./tool";

/** What the tool asks of the turn: open the page and report on it. */
export type InspectPageHook = (
  path: string,
  screenshot: boolean,
  signal?: AbortSignal,
) => Promise<{ text: string; images?: ImageRef[] }>;

export function goLiveUrl(port: number, path: string): string {
  const clean = path
    .trim()
    .replace(/^[/\\]+/, "")
    .replace(/\\/g, "/")
    .split("/")
    .map((piece) => encodeURIComponent(piece))
    .join("/");
  return `http://127.0.0.1:${port}/${clean}`;
}

interface PageReport {
  url?: string;
  title?: string;
  viewport?: unknown[];
  pageHeight?: number;
  logs?: { level?: string; text?: string }[];
  failed?: string[];
  text?: string;
}

const NO_REPORT =
  "La pagina non ha finito di caricarsi entro il tempo massimo: potrebbe esserci un ciclo infinito, una risorsa che non risponde o un errore grave prima dell'evento load.";

export function pageReportText(report: string | null | undefined, extra?: string): string {
  if (!report) return NO_REPORT;
  let page: PageReport;
  try {
    page = JSON.parse(report) as PageReport;
    if (page === null || typeof page !== "object") throw new Error();
  } catch {
    return "Rapporto della pagina non leggibile.";
  }
  const logs = Array.isArray(page.logs) ? page.logs : [];
  const errors = logs.filter((l) => l?.level === "error");
  const warnings = logs.filter((l) => l?.level === "warn");
  const others = logs.filter((l) => l?.level !== "error" && l?.level !== "warn");
  const failed = Array.isArray(page.failed) ? page.failed : [];
  let visible = typeof page.text === "string" ? page.text : "";
  if (visible.length > 6000) visible = `${visible.slice(0, 6000)}\n[… testo troncato]`;
  const num = (n: unknown) => (typeof n === "number" ? String(n) : "?");
  const viewport = Array.isArray(page.viewport) ? page.viewport : [];
  const list = (items: string[]) => items.map((item) => `- ${item}`).join("\n");

  const blocks: string[] = [
    `Pagina: ${page.url ?? ""}`,
    `Titolo: ${page.title ? page.title : "(nessuno)"}`,
    `Finestra: ${num(viewport[0])}×${num(viewport[1])}, altezza della pagina ${num(page.pageHeight)} px`,
    errors.length > 0
      ? `Errori della console (${errors.length}):\n${list(errors.map((l) => l.text ?? ""))}`
      : "Errori della console: nessuno",
  ];
  if (warnings.length > 0)
    blocks.push(`Avvisi della console (${warnings.length}):\n${list(warnings.map((l) => l.text ?? ""))}`);
  blocks.push(
    failed.length > 0
      ? `Risorse non caricate (${failed.length}):\n${list(failed.map(String))}`
      : "Risorse non caricate: nessuna",
  );
  if (others.length > 0)
    blocks.push(`Altri messaggi della console:\n${list(others.slice(0, 30).map((l) => l?.text ?? ""))}`);
  blocks.push(`Testo visibile:\n${visible === "" ? "(vuoto)" : visible}`);
  if (extra) blocks.push(extra);
  return blocks.join("\n\n");
}

export interface InspectHookOptions {
  backend: Pick<BackendFacade, "liveStart" | "inspectPage">;
  root: string;
  onLiveStarted?: (root: string, port: number) => void;
  /** Stores the screenshot among the chat's images. */
  saveImage?: (image: { name: string; mime: string; bytes: Uint8Array }) => Promise<ImageRef>;
}

/** The page-inspection hook of a desktop turn. */
export function createInspectPageHook(options: InspectHookOptions): InspectPageHook {
  return async (path, screenshot) => {
    const port = await options.backend.liveStart(options.root);
    options.onLiveStarted?.(options.root, port);
    const result = await options.backend.inspectPage(goLiveUrl(port, path), 1500, screenshot);
    const images: ImageRef[] = [];
    if (result.screenshot && options.saveImage) {
      images.push(
        await options.saveImage({
          name: `screenshot ${path || "index"}.png`,
          mime: "image/png",
          bytes: base64ToBytes(result.screenshot),
        }),
      );
    }
    const extra =
      screenshot && !result.screenshot && result.report
        ? `Screenshot non disponibile: ${result.screenshotError || "motivo sconosciuto"}.`
        : undefined;
    return { text: pageReportText(result.report, extra), images };
  };
}

export function createInspectPageTool(hook: InspectPageHook): ToolEntry {
  return {
    definition: makeToolSpec(
      "inspect_page",
      "Apre una pagina web della cartella di lavoro con Go Live (server locale) come farebbe un browser e restituisce titolo, testo visibile, errori e avvisi della console JavaScript e risorse non caricate, più uno screenshot se richiesto. Usalo per verificare pagine HTML/CSS/JS dopo averle create o modificate. Non modifica nulla.",
      {
        path: {
          type: "string",
          description: 'Percorso relativo della pagina (es. "index.html" o "docs/"); vuoto = pagina principale.',
        },
        screenshot: {
          type: "boolean",
          description:
            "true per ricevere anche un'immagine della pagina (solo se sai leggere le immagini). Predefinito true.",
        },
      },
    ),
    async run(args, context) {
      const raw = rawParam(args, "path");
      const path = typeof raw === "string" ? raw : "";
      if (path.split(/[\\/]/).includes("..")) throw new Error("Percorso non consentito");
      return hook(path, rawParam(args, "screenshot") !== false, context.signal);
    },
  };
}
