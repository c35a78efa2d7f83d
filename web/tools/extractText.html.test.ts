// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { extractDocumentText, type DocumentFile } from "./extractText";

function page(name: string, html: string): DocumentFile {
  const bytes = new TextEncoder().encode(html);
  return { name, size: bytes.length, arrayBuffer: async () => bytes.buffer as ArrayBuffer };
}

describe("HTML documents", () => {
  it.each(["sito.html", "Sito.HTM"])("%s gives the text of its body without scripts and styles", async (name) => {
    const html =
      "<html><head><title>Titolo</title><style>p{}</style></head><body>" +
      "<h1>Ciao &amp; benvenuti</h1><script>var x = 1;</script><p>Prezzo: 5&euro;</p>" +
      "<div><style>.a{}</style>fine</div></body></html>";
    expect(await extractDocumentText(page(name, html))).toBe("Ciao & benvenutiPrezzo: 5€fine");
  });

  it("reads a fragment without html or body tags as the body", async () => {
    expect(await extractDocumentText(page("frammento.html", "solo <b>testo</b>"))).toBe("solo testo");
  });
});
