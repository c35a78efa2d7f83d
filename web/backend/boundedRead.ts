// Waiting on a peer with a bound: a read that gives up when nothing arrives for a while, a body
// read whole only up to a size, and a wait for an answer that ends at a deadline. A limit that
// is reached becomes a PeerLimitError; the caller turns it into its own Italian text.

/** Which bound a wait ran into. */
export type PeerLimit = "idle" | "deadline" | "size";

export class PeerLimitError extends Error {
  constructor(
    readonly limit: PeerLimit,
    /** The bound: milliseconds for "idle" and "deadline", bytes for "size". */
    readonly bound: number,
  ) {
    super(limit === "size" ? `answer over ${bound} bytes` : `no answer within ${bound} ms (${limit})`);
    this.name = "PeerLimitError";
  }
}

/**
 * An abort signal for one request: it follows the caller's signal and can be aborted on its
 * own when a bound is reached. `dispose` lets go of the caller's signal.
 */
export function requestSignal(caller?: AbortSignal): {
  signal: AbortSignal;
  abort(reason: unknown): void;
  dispose(): void;
} {
  const controller = new AbortController();
  const follow = () => controller.abort(caller?.reason);
  if (caller?.aborted) follow();
  else caller?.addEventListener("abort", follow, { once: true });
  return {
    signal: controller.signal,
    abort: (reason) => controller.abort(reason),
    dispose: () => caller?.removeEventListener("abort", follow),
  };
}

/**
 * The promise's outcome, or a PeerLimitError("deadline") when it has not settled within `ms`;
 * `onLimit` runs first (it aborts the request, so nothing is left waiting behind it).
 */
export function within<T>(
  promise: Promise<T>,
  ms: number,
  onLimit: (err: PeerLimitError) => void,
  limit: PeerLimit = "deadline",
): Promise<T> {
  if (!Number.isFinite(ms)) return promise;
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => {
      const err = new PeerLimitError(limit, ms);
      onLimit(err);
      reject(err);
    }, ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (err: unknown) => {
        clearTimeout(timer);
        reject(err);
      },
    );
  });
}

/** One read that fails with PeerLimitError("idle") when nothing arrives within `idleMs`; the reader is then cancelled. */
export function readWithin<T>(
  reader: ReadableStreamDefaultReader<T>,
  idleMs: number,
): Promise<ReadableStreamReadResult<T>> {
  return within(reader.read(), idleMs, () => void reader.cancel().catch(() => undefined), "idle");
}

export interface BodyBounds {
  /** The longest quiet stretch between two pieces of the body. */
  idleMs: number;
  /** The most bytes the body may have; more (or a longer announced length) fails at once. */
  maxBytes: number;
  /** Told the bytes received so far after each piece. */
  onBytes?: (received: number) => void;
}

/** The announced length of an answer, or undefined when it names none (or nonsense). */
export function announcedLength(response: Response): number | undefined {
  const header = response.headers.get("content-length");
  if (header === null || !/^\s*\d+\s*$/.test(header)) return undefined;
  return Number(header);
}

/**
 * The whole body as bytes within the bounds. The body is cancelled when a bound is reached, so
 * the peer is let go at once.
 */
export async function readBodyWithin(response: Response, bounds: BodyBounds): Promise<Uint8Array> {
  const announced = announcedLength(response);
  if (announced !== undefined && announced > bounds.maxBytes) {
    await response.body?.cancel().catch(() => undefined);
    throw new PeerLimitError("size", bounds.maxBytes);
  }
  if (!response.body) return new Uint8Array(0);
  const reader = response.body.getReader();
  const pieces: Uint8Array[] = [];
  let received = 0;
  try {
    for (;;) {
      const { done, value } = await readWithin(reader, bounds.idleMs);
      if (done) break;
      received += value.length;
      if (received > bounds.maxBytes) {
        await reader.cancel().catch(() => undefined);
        throw new PeerLimitError("size", bounds.maxBytes);
      }
      pieces.push(value);
      bounds.onBytes?.(received);
    }
  } finally {
    reader.releaseLock();
  }
  if (pieces.length === 1) return pieces[0];
  const bytes = new Uint8Array(received);
  let offset = 0;
  for (const piece of pieces) {
    bytes.set(piece, offset);
    offset += piece.length;
  }
  return bytes;
}

/** The body as UTF-8 text within the bounds. */
export async function readTextWithin(response: Response, bounds: BodyBounds): Promise<string> {
  return new TextDecoder("utf-8").decode(await readBodyWithin(response, bounds));
}
