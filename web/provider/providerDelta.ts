// A quick reader for the event that nearly every streamed answer is made of: one choice whose
// delta holds plain text (content or reasoning) and perhaps a finish reason. JSON.parse of
// every such event, and the objects it builds, cost more than the rest of the client, so this
// reader builds only the piece.
//
// It checks an event as strict JSON of a narrow shape and gives up on anything else (tool
// calls, a message instead of a delta, usage, errors, escaped keys, a repeated key that
// matters, a non-text value where text is read); the caller then reads the event in full. On
// every event it accepts, its piece equals the one the full reading gives.
//
// Within one answer, consecutive events differ only in their text: the reader keeps the last
// event it checked as a template (the text before the varying string and the text after it),
// and an event made of the same two texts around another well-formed string needs no more
// than that string checked.
import { oneLineDataStart, oneLineEventEnd, oneLineEvents } from "./providerSse";
import type { ChunkPiece } from "./providerTypes";

const QUOTE = 34;
const BACKSLASH = 92;
const COMMA = 44;
const COLON = 58;
const OPEN_BRACE = 123;
const CLOSE_BRACE = 125;
const OPEN_BRACKET = 91;
const CLOSE_BRACKET = 93;
/** Deeper values than this in the fields it skips make the reader give up rather than recurse on. */
const MAX_DEPTH = 32;

/**
 * An answer whose events keep changing outside their text (a field that varies per event) never
 * matches its template, and scanning each event costs a little more than JSON.parse; after this
 * many templates in a row that served no event, the reader leaves the answer to the full reading.
 */
const RELEARN_LIMIT = 16;

/** Thrown inside the reader when the event is not of its shape; never leaves this module. */
const REFUSED = new Error("not a plain text delta");

/** The text fields that make a chunk, as an event holds them; undefined when absent or null. */
interface DeltaFields {
  content: string | undefined;
  reasoningContent: string | undefined;
  reasoning: string | undefined;
  finishReason: string | undefined;
}

type TextField = "content" | "reasoningContent" | "reasoning";

/** A checked event cut around its varying string: `before` ends with its opening quote, `after` starts with its closing quote. */
interface Template {
  before: string;
  after: string;
  field: TextField;
  fields: DeltaFields;
  /** The piece's one kind of text when the varying string is all the piece holds; see `plainText`. */
  plain: "content" | "reasoning" | undefined;
  /** The template as a pattern of the event's data, made when first needed; see `plainText`. */
  dataPattern?: RegExp;
  /** The template as a pattern of a whole one-line stream event, made when first needed; see `plainEventAt`. */
  eventPattern?: RegExp | false;
}

type PlainTemplate = Template & { plain: "content" | "reasoning" };

function isPlain(template: Template): template is PlainTemplate {
  return template.plain !== undefined;
}

/** Where a string value lies in the event: its quotes' indices, and whether it holds escapes. */
interface StringSpan {
  open: number;
  close: number;
  escaped: boolean;
}

/** The piece the full reading gives for these fields. */
function pieceOf(
  content: string | undefined,
  reasoningContent: string | undefined,
  reasoning: string | undefined,
  finishReason: string | undefined,
): ChunkPiece {
  const piece: ChunkPiece = { type: "chunk" };
  if (content) piece.content = content;
  const anyReasoning = reasoningContent || reasoning;
  if (anyReasoning) piece.reasoning = anyReasoning;
  if (finishReason) piece.finishReason = finishReason;
  return piece;
}

/**
 * Reads the events of one answer. `read` gives the chunk of an event of the text-delta shape,
 * or undefined for any other event, which the full reading must then handle.
 */
export class TextDeltaReader {
  private template: Template | undefined;
  /** Templates learnt since the last one that served; see RELEARN_LIMIT. */
  private relearnt = 0;

  read(data: string): ChunkPiece | undefined {
    if (data.charCodeAt(0) !== OPEN_BRACE || this.relearnt >= RELEARN_LIMIT) return undefined;
    try {
      const chunk = this.fromTemplate(data);
      if (chunk) {
        this.relearnt = 0;
        return chunk;
      }
      return this.scan(data);
    } catch {
      return undefined;
    }
  }

  /** Of `plainText`'s answer: whether the text is content or reasoning. */
  plainKind: "content" | "reasoning" = "content";

  /**
   * The text of an event that matches the template and whose piece would hold nothing but that
   * (non-empty) text, its kind in `plainKind`; undefined for any other event, which `read` then
   * handles. Nearly every event of an answer is one of these: no piece is built for them.
   */
  plainText(data: string): string | undefined {
    const template = this.plainTemplate();
    if (!template) return undefined;
    // The engine's compiled pattern checks the two texts and the string between them at once,
    // several times quicker than comparing slices and scanning.
    const pattern = (template.dataPattern ??= new RegExp(templateSource(template), "y"));
    pattern.lastIndex = 0;
    if (!pattern.test(data) || pattern.lastIndex !== data.length) return undefined;
    return this.plainValue(template, data, template.before.length - 1, data.length - template.after.length);
  }

  /** The text `plainEventsAt` read last. */
  eventText = "";

  /**
   * `plainText` of the stream events at `at` (see SseEvents.eventAt), read in place: where the
   * last of a run of such events ends, their texts joined in `eventText` and their kind in
   * `plainKind`; -1 when the event there is not one of them.
   */
  plainEventsAt(text: string, at: number): number {
    const template = this.plainTemplate();
    const pattern = template && (template.eventPattern ??= eventPattern(template));
    if (!pattern) return -1;
    // One match checks the whole run; the texts are then found by their closing quotes.
    pattern.lastIndex = at;
    if (!pattern.test(text)) return -1;
    const past = pattern.lastIndex;
    const { before, after } = template;
    const backslash = text.indexOf("\\", at);
    const escapes = backslash >= 0 && backslash < past;
    let joined = "";
    for (let event = at; event < past;) {
      const open = oneLineDataStart(text, event) + before.length;
      let close = text.indexOf('"', open);
      while (escapes && isEscaped(text, open, close)) close = text.indexOf('"', close + 1);
      joined += text.slice(open, close);
      event = oneLineEventEnd(text, close + after.length);
    }
    // Checked JSON string bodies joined are one; the engine's reader decodes it at once.
    this.eventText = escapes ? (JSON.parse(`"${joined}"`) as string) : joined;
    this.relearnt = 0;
    this.plainKind = template.plain;
    return past;
  }

  /** The template when it may serve `plainText`. */
  private plainTemplate(): PlainTemplate | undefined {
    const template = this.template;
    return template && isPlain(template) && this.relearnt < RELEARN_LIMIT ? template : undefined;
  }

  /** The non-empty value of the checked string whose quotes are at `open` and `close`. */
  private plainValue(template: PlainTemplate, text: string, open: number, close: number): string | undefined {
    if (close === open + 1) return undefined;
    let value = text.slice(open + 1, close);
    // The escapes are checked, so the engine's reader decodes just this string.
    if (value.includes("\\")) value = JSON.parse(text.slice(open, close + 1)) as string;
    this.relearnt = 0;
    this.plainKind = template.plain;
    return value;
  }

  private fromTemplate(data: string): ChunkPiece | undefined {
    const template = this.template;
    // Comparing slices is several times quicker than startsWith and endsWith in V8.
    if (!template || data.slice(0, template.before.length) !== template.before) return undefined;
    const span = stringSpan(data, template.before.length - 1);
    if (data.slice(span.close) !== template.after) return undefined;
    const value = stringValue(data, span);
    const { content, reasoningContent, reasoning, finishReason } = template.fields;
    switch (template.field) {
      case "content":
        return pieceOf(value, reasoningContent, reasoning, finishReason);
      case "reasoningContent":
        return pieceOf(content, value, reasoning, finishReason);
      case "reasoning":
        return pieceOf(content, reasoningContent, value, finishReason);
    }
  }

  private scan(data: string): ChunkPiece {
    const scanner = new EventScanner(data);
    const fields = scanner.event();
    const field: TextField | undefined = fields.content
      ? "content"
      : fields.reasoningContent
        ? "reasoningContent"
        : fields.reasoning
          ? "reasoning"
          : undefined;
    const span = field && scanner.spans[field];
    if (field && span) {
      this.relearnt++;
      this.template = {
        before: data.slice(0, span.open + 1),
        after: data.slice(span.close),
        field,
        fields,
        plain: plainOf(field, fields),
      };
    }
    return pieceOf(fields.content, fields.reasoningContent, fields.reasoning, fields.finishReason);
  }
}

/**
 * The kind of text a piece of these fields holds when the varying `field` is all it holds (as
 * `pieceOf` builds it): no finish reason, and no other text field that would show or win.
 */
function plainOf(field: TextField, fields: DeltaFields): "content" | "reasoning" | undefined {
  if (fields.finishReason) return undefined;
  if (field === "content") return fields.reasoningContent || fields.reasoning ? undefined : "content";
  // The field is the first text in content, reasoning_content, reasoning order: a reasoning
  // field has no reasoning_content before it to win over it.
  return fields.content ? undefined : "reasoning";
}

/**
 * The template's two texts around a well-formed JSON string (what `stringSpan` accepts), as a
 * pattern source. The string cannot hold an unescaped quote, so it ends at the first one, as
 * `stringSpan` reads it.
 */
function templateSource(template: Template, stringStart = ""): string {
  const literal = (text: string) => text.replace(/[\\^$.*+?()[\]{}|/]/g, "\\$&");
  const string = String.raw`[^"\\\x00-\x1f]*(?:\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4})[^"\\\x00-\x1f]*)*`;
  return literal(template.before) + stringStart + string + literal(template.after);
}

/**
 * The pattern of a one-line stream event of the template; false when its texts hold a line feed
 * (the data came in several lines) or the closing one ends in a carriage return, which a line
 * end could not be told from.
 */
function eventPattern(template: Template): RegExp | false {
  const { before, after } = template;
  if (before.includes("\n") || after.includes("\n") || after.endsWith("\r")) return false;
  // A text of at least one character: the full reading gives no plain text for an empty one.
  return oneLineEvents(templateSource(template, '(?!")'));
}

/** Whether the quote at `at` is escaped: an odd number of backslashes before it, after `from`. */
function isEscaped(text: string, from: number, at: number): boolean {
  let i = at;
  while (i > from && text.charCodeAt(i - 1) === BACKSLASH) i--;
  return (at - i) % 2 === 1;
}

/**
 * Where the string whose opening quote is at `open` ends; throws when it is not a well-formed
 * JSON string (a raw control character, a bad escape, no closing quote).
 */
function stringSpan(text: string, open: number): StringSpan {
  const length = text.length;
  let escaped = false;
  let i = open + 1;
  for (;;) {
    if (i >= length) throw REFUSED;
    const c = text.charCodeAt(i);
    if (c === QUOTE) break;
    if (c < 32) throw REFUSED;
    if (c === BACKSLASH) {
      escaped = true;
      const e = text.charCodeAt(i + 1);
      if (e === 117 /* u */) {
        for (let h = i + 2; h < i + 6; h++) if (!isHex(text.charCodeAt(h))) throw REFUSED;
        i += 6;
        continue;
      }
      if (!isSimpleEscape(e)) throw REFUSED;
      i += 2;
      continue;
    }
    i++;
  }
  return { open, close: i, escaped };
}

/** The decoded value of a checked string. */
function stringValue(text: string, span: StringSpan): string {
  if (!span.escaped) return text.slice(span.open + 1, span.close);
  // The escapes are checked, so the engine's reader decodes just this string.
  return JSON.parse(text.slice(span.open, span.close + 1)) as string;
}

/** One pass over one event, checking it and collecting its text fields. */
class EventScanner {
  private at = 0;
  /** Where the text fields' strings lie, for the template. */
  readonly spans: Partial<Record<TextField, StringSpan>> = {};
  private keyStart = 0;
  private keyEnd = 0;

  constructor(private readonly text: string) {}

  event(): DeltaFields {
    let fields: DeltaFields | undefined;
    this.expect(OPEN_BRACE);
    for (let first = true; this.member(first); first = false) {
      if (this.keyIs("choices")) {
        if (fields) throw REFUSED;
        fields = this.choices();
      } else if (this.keyIs("usage") || this.keyIs("error")) {
        this.literal("null");
      } else {
        this.skipValue(0);
      }
    }
    this.ws();
    if (this.at !== this.text.length || !fields) throw REFUSED;
    return fields;
  }

  /** The choices array: the fields of its first element, which must be an object; the rest skipped. */
  private choices(): DeltaFields {
    this.expect(OPEN_BRACKET);
    this.ws();
    const fields = this.choice();
    this.ws();
    while (this.peek() === COMMA) {
      this.at++;
      this.ws();
      this.skipValue(1);
      this.ws();
    }
    this.expect(CLOSE_BRACKET);
    return fields;
  }

  private choice(): DeltaFields {
    const fields: DeltaFields = {
      content: undefined,
      reasoningContent: undefined,
      reasoning: undefined,
      finishReason: undefined,
    };
    let seenDelta = false;
    let seenFinish = false;
    this.expect(OPEN_BRACE);
    for (let first = true; this.member(first); first = false) {
      if (this.keyIs("delta")) {
        if (seenDelta) throw REFUSED;
        seenDelta = true;
        this.delta(fields);
      } else if (this.keyIs("finish_reason")) {
        if (seenFinish) throw REFUSED;
        seenFinish = true;
        fields.finishReason = this.textOrNull(undefined);
      } else if (this.keyIs("message")) {
        throw REFUSED;
      } else {
        this.skipValue(2);
      }
    }
    return fields;
  }

  private delta(fields: DeltaFields): void {
    let seen = 0;
    this.expect(OPEN_BRACE);
    for (let first = true; this.member(first); first = false) {
      const field: TextField | undefined = this.keyIs("content")
        ? "content"
        : this.keyIs("reasoning_content")
          ? "reasoningContent"
          : this.keyIs("reasoning")
            ? "reasoning"
            : undefined;
      if (field) {
        const bit = field === "content" ? 1 : field === "reasoningContent" ? 2 : 4;
        if (seen & bit) throw REFUSED;
        seen |= bit;
        fields[field] = this.textOrNull(field);
      } else if (this.keyIs("tool_calls")) {
        this.literal("null");
      } else {
        this.skipValue(3);
      }
    }
  }

  /**
   * Steps to the next member of an object whose "{" was read: false after its "}", else true
   * with the key's bounds kept and the scanner at the member's value. Escaped keys are refused,
   * since they could spell a key that matters.
   */
  private member(first: boolean): boolean {
    this.ws();
    const c = this.peek();
    if (c === CLOSE_BRACE) {
      this.at++;
      return false;
    }
    if (!first) {
      if (c !== COMMA) throw REFUSED;
      this.at++;
      this.ws();
    }
    if (this.peek() !== QUOTE) throw REFUSED;
    const key = stringSpan(this.text, this.at);
    if (key.escaped) throw REFUSED;
    this.keyStart = key.open + 1;
    this.keyEnd = key.close;
    this.at = key.close + 1;
    this.ws();
    this.expect(COLON);
    this.ws();
    return true;
  }

  /** A string value (decoded; its span kept under `field`) or null (undefined); nothing else. */
  private textOrNull(field: TextField | undefined): string | undefined {
    if (this.peek() !== QUOTE) {
      this.literal("null");
      return undefined;
    }
    const span = stringSpan(this.text, this.at);
    this.at = span.close + 1;
    if (field) this.spans[field] = span;
    return stringValue(this.text, span);
  }

  /** Checks any JSON value and steps over it. */
  private skipValue(depth: number): void {
    const c = this.peek();
    if (c === QUOTE) {
      this.at = stringSpan(this.text, this.at).close + 1;
    } else if (c === OPEN_BRACE) {
      if (depth >= MAX_DEPTH) throw REFUSED;
      this.at++;
      for (let first = true; this.member(first); first = false) this.skipValue(depth + 1);
    } else if (c === OPEN_BRACKET) {
      if (depth >= MAX_DEPTH) throw REFUSED;
      this.at++;
      this.ws();
      if (this.peek() === CLOSE_BRACKET) {
        this.at++;
        return;
      }
      for (;;) {
        this.ws();
        this.skipValue(depth + 1);
        this.ws();
        const next = this.peek();
        this.at++;
        if (next === CLOSE_BRACKET) return;
        if (next !== COMMA) throw REFUSED;
      }
    } else if (c === 116 /* t */) {
      this.literal("true");
    } else if (c === 102 /* f */) {
      this.literal("false");
    } else if (c === 110 /* n */) {
      this.literal("null");
    } else {
      this.number();
    }
  }

  /** -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? */
  private number(): void {
    if (this.peek() === 45 /* - */) this.at++;
    const first = this.peek();
    if (first === 48 /* 0 */) this.at++;
    else if (isDigit(first)) this.digits();
    else throw REFUSED;
    if (this.peek() === 46 /* . */) {
      this.at++;
      this.digits();
    }
    const e = this.peek();
    if (e === 101 || e === 69) {
      this.at++;
      const sign = this.peek();
      if (sign === 43 || sign === 45) this.at++;
      this.digits();
    }
  }

  /** One or more digits. */
  private digits(): void {
    if (!isDigit(this.peek())) throw REFUSED;
    do this.at++;
    while (isDigit(this.peek()));
  }

  private literal(word: "true" | "false" | "null"): void {
    if (!this.text.startsWith(word, this.at)) throw REFUSED;
    this.at += word.length;
  }

  private keyIs(name: string): boolean {
    return this.keyEnd - this.keyStart === name.length && this.text.startsWith(name, this.keyStart);
  }

  private expect(code: number): void {
    if (this.peek() !== code) throw REFUSED;
    this.at++;
  }

  /** The character code at the scanner; NaN past the end, which matches nothing. */
  private peek(): number {
    return this.text.charCodeAt(this.at);
  }

  /** JSON white space: blank, tab, line feed, carriage return. */
  private ws(): void {
    const text = this.text;
    for (;;) {
      const c = text.charCodeAt(this.at);
      if (c !== 32 && c !== 10 && c !== 13 && c !== 9) return;
      this.at++;
    }
  }
}

function isDigit(c: number): boolean {
  return c >= 48 && c <= 57;
}

function isHex(c: number): boolean {
  return (c >= 48 && c <= 57) || (c >= 65 && c <= 70) || (c >= 97 && c <= 102);
}

/** The characters after a backslash other than "u": " \ / b f n r t. */
function isSimpleEscape(c: number): boolean {
  return c === QUOTE || c === BACKSLASH || c === 47 || c === 98 || c === 102 || c === 110 || c === 114 || c === 116;
}
