import { describe, expect, it } from "vitest";
import { linkAddress, misleadingText } from "./decorate";

describe("misleadingText", () => {
  // [visible text, where the link leads, whether the text reads as another address]
  it.each([
    ["https://banca.example/accesso", "https://evil.example/x", true],
    ["https://banca.example", "https://banca.example.evil.example/", true],
    ["www.banca.example", "https://evil.example/", true],
    ["banca.example/accesso", "https://banca.example/altro", true],
    ["https://github.com/buono/repo", "https://github.com/cattivo/repo", true],
    ["mario@banca.example", "mailto:truffa@evil.example", true],
    ["mailto:mario@banca.example", "https://evil.example/", true],
    // The text is the address itself, as an autolink writes it.
    ["https://banca.example/accesso", "https://banca.example/accesso", false],
    ["https://banca.example", "https://banca.example/", false],
    ["HTTPS://Banca.Example/a", "https://banca.example/a", false],
    ["www.banca.example", "http://www.banca.example", false],
    // A zero-width space in a host is dropped by the browser too: the same place.
    ["https://banca.example\u200b/x", "https://banca.example/x", false],
    ["banca.example/doc", "https://banca.example/doc", false],
    ["mario@banca.example", "mailto:mario@banca.example", false],
    // Read as the URL parser reads them: ideographic and full-width dots and colons, full-width
    // letters, another script's look-alike letter (IDNA), a name before "@".
    ["banca\u3002example", "https://evil.example/", true],
    ["banca\uff0eexample", "https://evil.example/", true],
    ["banca\uff61example", "https://evil.example/", true],
    ["https\uff1a//banca.example/accesso", "https://evil.example/accesso", true],
    ["\uff42\uff41\uff4e\uff43\uff41.example", "https://evil.example/", true],
    ["b\u0430nca.example", "https://banca.example/", true],
    ["https://banca.example@evil.example/", "https://evil.example/", true],
    ["banca\u3002example", "https://banca.example/", false],
    ["https\uff1a//banca.example/a", "https://banca.example/a", false],
    // Anywhere in the text, beside words, arrows and brackets.
    ["banca.example \u2197", "https://evil.example/", true],
    ["banca.example\u2197", "https://evil.example/", true],
    ["Accedi a banca.example", "https://evil.example/", true],
    ["<https://banca.example>", "https://evil.example/", true],
    ["la guida (docs.banca.example)", "https://evil.example/", true],
    ["«banca.example», poi accedi", "https://evil.example/", true],
    ["banca.example e poi evil.example", "https://evil.example/", true],
    ["server 192.0.2.7", "https://evil.example/", true],
    ["Accedi a banca.example \u2197", "https://banca.example/accesso", false],
    ["<https://banca.example>", "https://banca.example/", false],
    ["https://it.wikipedia.org/wiki/Roma_(citt\u00e0)", "https://it.wikipedia.org/wiki/Roma_(citt%C3%A0)", false],
    ["Vedi https://it.wikipedia.org/wiki/Roma_(citt\u00e0).", "https://it.wikipedia.org/wiki/Roma_(citt%C3%A0)", false],
    // Words and file names are no address.
    ["Scarica la versione 1.2 di main.py, vedi README.md", "https://evil.example/", false],
    ["e.g. Node.js", "https://evil.example/", false],
    ["il sito", "https://evil.example/", false],
    ["README.md", "https://github.com/x/y/blob/main/README.md", false],
    ["main.py", "https://evil.example/main.py", false],
    ["versione 1.2", "https://evil.example/", false],
  ])("%j over %j: %s", (text, url, expected) => {
    expect(misleadingText(text, url)).toBe(expected);
  });
});

describe("linkAddress", () => {
  it("gives an outside address in the form a browser goes to, and any other as written", () => {
    expect(linkAddress(" https://bücher.example/a b ")).toBe("https://xn--bcher-kva.example/a%20b");
    expect(linkAddress("HTTPS://Banca.Example")).toBe("https://banca.example/");
    expect(linkAddress("README.md")).toBe("README.md");
    expect(linkAddress("javascript:alert(1)")).toBe("javascript:alert(1)");
  });
});
