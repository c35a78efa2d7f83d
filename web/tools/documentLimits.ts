// The bounds a document is unpacked within (see documentWork.ts).
export type DocumentKind = "pdf" | "docx";

export interface DocumentLimits {
  /** The most bytes a DOCX's text parts may unpack to, all together. */
  maxUnpacked: number;
  /** The most entries a DOCX may list. */
  maxEntries: number;
  /** The most characters of text a document may give. */
  maxChars: number;
}

export const DOCUMENT_LIMITS: DocumentLimits = {
  maxUnpacked: 64 * 1024 * 1024,
  maxEntries: 10_000,
  maxChars: 10_000_000,
};
