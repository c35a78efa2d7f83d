// pdf.js ships its worker code without types; the document worker only hands it back to pdf.js.
declare module "pdfjs-dist/build/pdf.worker.mjs" {
  export const WorkerMessageHandler: unknown;
}
