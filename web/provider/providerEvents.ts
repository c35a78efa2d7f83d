// Turning the data of stream events into the pieces the client hands on.
import { TextDeltaReader } from "./providerDelta";
import { ProviderStreamError } from "./providerErrors";
import { parseChunk, parseUsage } from "./providerParse";
import type { SseEvents } from "./providerSse";
import type { ChunkPiece, StreamPiece } from "./providerTypes";

/** The chunk and then the usage of one JSON answer or event, each when there is one. */
export function addJsonPieces(json: unknown, out: StreamPiece[]): void {
  const chunk = parseChunk(json);
  if (chunk) out.push(chunk);
  const usage = parseUsage(json);
  if (usage) out.push({ type: "usage", usage });
}

/** Whether an event's data is the stream's closing "[DONE]" (a "[DONE]" inside an event's text is text). */
export function isStreamEnd(data: string): boolean {
  return data.length <= 64 && data.trim() === "[DONE]";
}

/**
 * The pieces of one event, read in full: "[DONE]" and data that is not JSON give nothing; an
 * event with an `error` throws `ProviderStreamError`.
 */
export function addEventPiecesFully(data: string, out: StreamPiece[]): void {
  if (isStreamEnd(data)) return;
  let json: unknown;
  try {
    json = JSON.parse(data);
  } catch {
    return;
  }
  const error = typeof json === "object" && json !== null ? (json as { error?: unknown }).error : undefined;
  if (error) {
    const message = typeof error === "object" ? (error as { message?: unknown }).message : undefined;
    throw new ProviderStreamError(
      typeof message === "string" && message !== "" ? message : "Errore dal provider",
      data,
    );
  }
  addJsonPieces(json, out);
}

/** The pieces of one event: the quick reader for plain text deltas, else the full reading. */
export function addEventPieces(data: string, deltas: TextDeltaReader, out: StreamPiece[]): void {
  const chunk = deltas.read(data);
  if (chunk) out.push(chunk);
  else addEventPiecesFully(data, out);
}

/** Whether the stream's closing "[DONE]" has come: nothing after it is read. */
export interface StreamEnd {
  reached: boolean;
}

/**
 * The pieces of the events that one read completed, fed to the receiver `feed` is given (see
 * SseParser.feedTo). Neighbouring text-only pieces of the same kind are joined (appending them
 * one by one or at once gives the same text), so a fast stream of tiny events does not cost one
 * hand-over per event. Pieces before a failing event are handed on before its error. Events
 * after the closing "[DONE]" give nothing, and `end` says it came.
 */
export function* piecesOfRead(
  feed: (events: SseEvents) => void,
  deltas: TextDeltaReader,
  end: StreamEnd = { reached: false },
): Generator<StreamPiece> {
  const read = new ReadPieces(deltas, end);
  try {
    feed(read);
  } finally {
    yield* read.done();
  }
}

/** The events of one read, as they come, turned into pieces. */
class ReadPieces implements SseEvents {
  private readonly runs = new TextRuns();
  private readonly out: StreamPiece[] = [];

  constructor(
    private readonly deltas: TextDeltaReader,
    private readonly end: StreamEnd,
  ) {}

  event(data: string): void {
    if (this.end.reached) return;
    // The usual event, plain text, goes straight into its run without a piece of its own.
    const text = this.deltas.plainText(data);
    if (text !== undefined) this.runs.text(this.deltas.plainKind, text);
    else this.full(data);
  }

  eventAt(text: string, at: number): number {
    if (this.end.reached) return -1;
    const past = this.deltas.plainEventsAt(text, at);
    if (past >= 0) this.runs.text(this.deltas.plainKind, this.deltas.eventText);
    return past;
  }

  done(): StreamPiece[] {
    return this.runs.done();
  }

  private full(data: string): void {
    if (isStreamEnd(data)) {
      this.end.reached = true;
      return;
    }
    const out = this.out;
    addEventPieces(data, this.deltas, out);
    for (const piece of out) this.runs.add(piece);
    out.length = 0;
  }
}

type TextKind = "content" | "reasoning";

function textOnly(piece: StreamPiece): TextKind | undefined {
  if (piece.type !== "chunk" || piece.toolCalls || piece.finishReason) return undefined;
  if (piece.content !== undefined && piece.reasoning === undefined) return "content";
  if (piece.reasoning !== undefined && piece.content === undefined) return "reasoning";
  return undefined;
}

/**
 * The pieces of one read with each run of text-only pieces of one kind joined. A run's text is
 * built by appending, which the engine does without copying (a joined array of thousands of short
 * texts costs more).
 */
class TextRuns {
  private readonly joined: StreamPiece[] = [];
  private runKind: TextKind | undefined;
  private runText = "";

  add(piece: StreamPiece): void {
    const kind = textOnly(piece);
    if (kind === undefined) {
      this.endRun();
      this.joined.push(piece);
    } else {
      this.text(kind, (piece as ChunkPiece)[kind] as string);
    }
  }

  text(kind: TextKind, text: string): void {
    if (kind !== this.runKind) this.endRun();
    this.runKind = kind;
    this.runText += text;
  }

  done(): StreamPiece[] {
    this.endRun();
    return this.joined;
  }

  private endRun(): void {
    const kind = this.runKind;
    if (kind === undefined) return;
    const piece: ChunkPiece = { type: "chunk" };
    piece[kind] = this.runText;
    this.joined.push(piece);
    this.runKind = undefined;
    this.runText = "";
  }
}
