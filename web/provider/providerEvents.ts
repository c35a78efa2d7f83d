// Turning the data of stream events into the pieces the client hands on.
import { TextDeltaReader } from "./providerDelta";
import { ProviderStreamError } from "./providerErrors";
import { parseChunk, parseUsage } from "./providerParse";
import type { ChunkPiece, StreamPiece } from "./providerTypes";

/** The chunk and then the usage of one JSON answer or event, each when there is one. */
export function addJsonPieces(json: unknown, out: StreamPiece[]): void {
  const chunk = parseChunk(json);
  if (chunk) out.push(chunk);
  const usage = parseUsage(json);
  if (usage) out.push({ type: "usage", usage });
}

/**
 * The pieces of one event, read in full: "[DONE]" and data that is not JSON give nothing; an
 * event with an `error` throws `ProviderStreamError`.
 */
export function addEventPiecesFully(data: string, out: StreamPiece[]): void {
  if (data.trim() === "[DONE]") return;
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

/**
 * The pieces of the events that one read completed. Neighbouring text-only pieces of the same
 * kind are joined (appending them one by one or at once gives the same text), so a fast stream
 * of tiny events does not cost one hand-over per event. Pieces before a failing event are
 * handed on before its error.
 */
export function* piecesOfRead(events: string[], deltas: TextDeltaReader): Generator<StreamPiece> {
  const runs = new TextRuns();
  const out: StreamPiece[] = [];
  try {
    for (const data of events) {
      // The usual event, plain text, goes straight into its run without a piece of its own.
      const text = deltas.plainText(data);
      if (text !== undefined) {
        runs.text(deltas.plainKind, text);
        continue;
      }
      addEventPieces(data, deltas, out);
      for (const piece of out) runs.add(piece);
      out.length = 0;
    }
  } finally {
    yield* runs.done();
  }
}

type TextKind = "content" | "reasoning";

function textOnly(piece: StreamPiece): TextKind | undefined {
  if (piece.type !== "chunk" || piece.toolCalls || piece.finishReason) return undefined;
  if (piece.content !== undefined && piece.reasoning === undefined) return "content";
  if (piece.reasoning !== undefined && piece.content === undefined) return "reasoning";
  return undefined;
}

/** The pieces of one read with each run of text-only pieces of one kind joined; a run's texts are joined once, at its end. */
class TextRuns {
  private readonly joined: StreamPiece[] = [];
  private runKind: TextKind | undefined;
  private runTexts: string[] = [];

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
    this.runTexts.push(text);
  }

  done(): StreamPiece[] {
    this.endRun();
    return this.joined;
  }

  private endRun(): void {
    const kind = this.runKind;
    if (kind === undefined) return;
    const piece: ChunkPiece = { type: "chunk" };
    piece[kind] = this.runTexts.length === 1 ? this.runTexts[0] : this.runTexts.join("");
    this.joined.push(piece);
    this.runKind = undefined;
    this.runTexts = [];
  }
}
