import { describe, expect, it } from "vitest";
import type { ApprovalRequest } from "../tools/approvals";
import {
  approvalMessage,
  clipText,
  escapeTelegramHtml,
  formatInline,
  htmlToPlain,
  splitText,
  toTelegramHtml,
} from "./telegramFormat";

describe("escaping, clipping and the plain form", () => {
  it.each([
    ['a & b <c> "q"', 'a &amp; b &lt;c&gt; "q"'],
    ["&lt;", "&amp;lt;"],
  ])("escapes %s", (text, html) => {
    expect(escapeTelegramHtml(text)).toBe(html);
    expect(htmlToPlain(html)).toBe(text);
  });

  it("strips tags and unescapes for the plain form, keeping link addresses", () => {
    expect(htmlToPlain('<b>Titolo</b>\n<a href="https://x?a=1&amp;b=&quot;2&quot;">link</a> 1 &lt; 2')).toBe(
      'Titolo\nlink (https://x?a=1&b="2") 1 < 2',
    );
    expect(htmlToPlain('<a href="https://x.it/">https://x.it/</a>')).toBe("https://x.it/");
  });

  it.each([
    ["abc", 3, "abc"],
    ["abcd", 3, "abc\n…"],
    ["ab😀cd", 3, "ab\n…"],
  ])("clips %s to %i", (text, n, clipped) => {
    expect(clipText(text, n)).toBe(clipped);
  });
});

describe("splitText", () => {
  it.each([
    ["empty text", "", 10, []],
    ["short text", "abc", 10, ["abc"]],
    ["at the last line break", "aaaa bbb\ncc dd", 10, ["aaaa bbb", "cc dd"]],
    ["at a space when the line break comes too early", "aa\nbbbbb ccc dd", 10, ["aa\nbbbbb", "ccc dd"]],
    ["hard, when both come too early", "a bcdefghijklmn", 10, ["a bcdefghi", "jklmn"]],
    ["dropping one separator only", "aaaaaaaa\n\nbbbb", 10, ["aaaaaaaa\n", "bbbb"]],
    ["never inside a surrogate pair", "abcd😀efgh", 5, ["abcd", "😀efg", "h"]],
  ])("cuts %s", (_name, text, n, pieces) => {
    expect(splitText(text as string, n as number)).toEqual(pieces);
  });
});

describe("formatInline", () => {
  it.each([
    ["escapes before marking", "1 < 2 & <b>", "1 &lt; 2 &amp; &lt;b&gt;"],
    ["headings", "## Piano\n   # Uno\n    # no\n#nope", "<b>Piano</b>\n<b>Uno</b>\n    # no\n#nope"],
    ["code spans", "usa `a < b` qui", "usa <code>a &lt; b</code> qui"],
    ["code left alone by later marks", "`ls *.txt *.md` e `**x**`", "<code>ls *.txt *.md</code> e <code>**x**</code>"],
    ["bold", "**forte** e **anche**", "<b>forte</b> e <b>anche</b>"],
    ["italics after space or bracket", "*uno* (*due*), *tre*.", "<i>uno</i> (<i>due</i>), <i>tre</i>."],
    ["no italics inside words", "a*b*c e 2*3*4", "a*b*c e 2*3*4"],
    ["no marks across lines", "**a\nb** *c\nd*", "**a\nb** *c\nd*"],
    ["links", "[sito](https://x.it/a?b=1&c=2)", '<a href="https://x.it/a?b=1&amp;c=2">sito</a>'],
    ["quotes in addresses", '[q](http://x/"y")', '<a href="http://x/&quot;y&quot;">q</a>'],
    ["no other schemes", "[f](file:///etc) [j](javascript:alert(1))", "[f](file:///etc) [j](javascript:alert(1))"],
    ["lists, tables and underscores unchanged", "- a_b_\n| x |", "- a_b_\n| x |"],
    ["bold marks inside an address", "[docs](http://a/**b**)", '<a href="http://a/**b**">docs</a>'],
    ["italic marks inside an address", "[d](http://a/_x_/*y*/)", '<a href="http://a/_x_/*y*/">d</a>'],
    ["bold across an address", "**vedi [d](http://a/b**) ora**", '<b>vedi <a href="http://a/b**">d</a> ora</b>'],
    ["a code mark inside an address", "[d](http://a/`b`) e `c`", '<a href="http://a/`b`">d</a> e <code>c</code>'],
    ["marks in a label", "[**forte**](http://a/)", '<a href="http://a/"><b>forte</b></a>'],
    ["a link inside code stays code", "`[d](http://a/)`", "<code>[d](http://a/)</code>"],
    ["italics that would cross bold", "**a *b** c* e **d *f** g*", "**a *b** c* e **d *f** g*"],
  ])("%s", (_name, text, html) => {
    expect(formatInline(text)).toBe(html);
  });

  // Telegram refuses tags it does not know, tags left open and tags closed out of order.
  function telegramAccepts(html: string): boolean {
    const open: string[] = [];
    for (const [, closing, name] of html.matchAll(/<(\/?)([a-z]+)[^>]*>/g)) {
      if (!["b", "i", "code", "pre", "a", "s"].includes(name)) return false;
      if (!closing) open.push(name);
      else if (open.pop() !== name) return false;
    }
    return open.length === 0 && !/<a href="[^"]*[<>][^"]*"/.test(html);
  }

  it.each([
    "[docs](http://a/**b**)",
    "**x [y](http://a/*b*) z** *w*",
    "*a [b](http://c/*d) e*",
    "**a *b** c* [e](http://f/`g`)",
    "# [t](http://a/**b**) **c**",
  ])("gives markup Telegram accepts, and a plain form with the address: %s", (text) => {
    const html = formatInline(text);
    expect(telegramAccepts(html)).toBe(true);
    const address = /\]\((http[^)\s]+)\)/.exec(text)![1];
    expect(htmlToPlain(html)).toContain(`(${address})`);
  });
});

describe("toTelegramHtml", () => {
  it("keeps a short paragraph and its code block in one message", () => {
    expect(toTelegramHtml("Ecco **il** codice:\n\n```ts\nif (a < b) x();\n```\n\n")).toEqual([
      "Ecco <b>il</b> codice:\n\n<pre>if (a &lt; b) x();</pre>",
    ]);
  });

  it("alternates text and code at fences; an unclosed fence makes the rest code", () => {
    expect(toTelegramHtml("  uno  \n```\n\n```\ndue\n```python\nx = 1\n\n")).toEqual([
      "uno\n\ndue\n\n<pre>x = 1\n</pre>",
    ]);
  });

  it("cuts a long answer into pieces and messages within the limit", () => {
    const messages = toTelegramHtml("x".repeat(9000));
    expect(messages.map((m) => m.length)).toEqual([3076, 3076, 2848]);

    const code = Array.from({ length: 600 }, (_, i) => `riga ${String(i).padStart(4, "0")}`).join("\n");
    const out = toTelegramHtml(`Prima\n\`\`\`\n${code}\n\`\`\`\nDopo`);
    expect(out.every((m) => m.length <= 4000)).toBe(true);
    expect(out[0]).toBe("Prima");
    expect(out[1]).toHaveLength(4000);
    expect(out.at(-1)!.endsWith("</pre>\n\nDopo")).toBe(true);
    expect(htmlToPlain(out.join("\n\n")).replace(/\n\n/g, "\n")).toBe(`Prima\n${code}\nDopo`);
  });

  it("lets escaping push a code piece over the limit, and its plain form is the code", () => {
    const [message] = toTelegramHtml("```\n" + "<".repeat(3000) + "\n```");
    expect(message.length).toBeGreaterThan(4000);
    expect(htmlToPlain(message)).toBe("<".repeat(3000));
  });

  it("gives no message for a blank answer", () => {
    expect(toTelegramHtml(" \n```\n\n```\n")).toEqual([]);
  });
});

describe("tags never cross, whatever the line endings", () => {
  /** True when every closing tag closes the last one opened (Telegram refuses anything else). */
  function nested(html: string): boolean {
    const open: string[] = [];
    for (const [, closing, name] of html.matchAll(/<(\/?)([a-z]+)[^>]*>/g)) {
      if (!closing) open.push(name);
      else if (open.pop() !== name) return false;
    }
    return open.length === 0;
  }

  it.each(["\n", "\r\n", "\r", "\u2028", "\u2029"])("with %j", (end) => {
    const answer = `# Titolo \`a${end}b\` fine${end}Testo **forte${end}ancora** e \`c${end}d\`${end}## Altro *x${end}y*`;
    const messages = toTelegramHtml(answer);
    expect(messages.length).toBeGreaterThan(0);
    for (const html of messages) expect(nested(html), html).toBe(true);
    expect(nested(formatInline(answer))).toBe(true);
  });
});

describe("approvalMessage", () => {
  const head = "<b>Serve la tua approvazione</b>\n<i>Chat &lt;1&gt;</i>\n\n";
  const cases: [string, ApprovalRequest, string][] = [
    ["a command", { kind: "command", command: "ls <x>", cwd: "/p" }, "Eseguire il comando:\n<pre>ls &lt;x&gt;</pre>"],
    [
      "a destructive command",
      { kind: "command", command: "rm -rf build", cwd: "/p" },
      "⚠️ Comando distruttivo: può cancellare o riscrivere dati senza rimedio. La conferma serve anche con l'auto approvazione.\n\nEseguire il comando:\n<pre>rm -rf build</pre>",
    ],
    [
      "a new file",
      { kind: "write", path: "a&b.txt", before: null, after: "ciao" },
      "Creare il file <code>a&amp;b.txt</code>\n<pre>ciao</pre>",
    ],
    [
      "an edit",
      { kind: "write", path: "a.txt", before: "x", after: "y" },
      "Modificare il file <code>a.txt</code>\n<pre>y</pre>",
    ],
    [
      "a memory update",
      { kind: "memory", action: "update", scope: "project", text: "usa <tab>", previous: "usa spazi" },
      "Aggiornare questo ricordo nella memoria del progetto?\n\n<s>usa spazi</s>\n<i>usa &lt;tab&gt;</i>",
    ],
    [
      "a new memory",
      { kind: "memory", action: "add", scope: "global", text: "breve" },
      "Salvare questo ricordo nella memoria globale?\n\n<i>breve</i>",
    ],
    [
      "a memory removal",
      { kind: "memory", action: "remove", scope: "global", text: "vecchio" },
      "Cancellare questo ricordo dalla memoria globale?\n\n<i>vecchio</i>",
    ],
    [
      "an MCP call",
      { kind: "mcp", server: "fs", tool: "read", args: { path: "<a>" } },
      'Strumento read del server fs\n<pre>{\n  "path": "&lt;a&gt;"\n}</pre>',
    ],
  ];

  // The guard's verdict comes with the request; the message only shows it.
  const verdict = (request: ApprovalRequest) =>
    request.kind === "command"
      ? { destructive: request.command.startsWith("rm"), unreadable: false, simple: false }
      : undefined;

  it.each(cases)("describes %s", (_name, request, body) => {
    expect(approvalMessage(request, "Chat <1>", verdict(request))).toBe(head + body);
  });

  it("names the agent and clips long contents", () => {
    const long: ApprovalRequest = { kind: "command", command: "a".repeat(3001), cwd: "/", agent: "Tester <2>" };
    const message = approvalMessage(long, "T", verdict(long));
    expect(message).toBe(
      `<b>Serve la tua approvazione</b> (Tester &lt;2&gt;)\n<i>T</i>\n\nEseguire il comando:\n<pre>${"a".repeat(3000)}\n…</pre>`,
    );
    const write = approvalMessage({ kind: "write", path: "f", before: null, after: "b".repeat(2600) }, "T");
    expect(write.endsWith(`<pre>${"b".repeat(2500)}\n…</pre>`)).toBe(true);
  });
});
