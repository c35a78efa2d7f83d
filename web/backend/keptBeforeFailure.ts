// An answer's body whose pieces that arrived before a failure are all read before the failure.

/**
 * How the body ended, asked once its bytes are all in: undefined when it ended whole, else the
 * error its reader gets after them.
 */
export type BodyEnding = () => Promise<unknown>;

/**
 * The engine's fetch stream drops the pieces still waiting in its queue when the load fails, so
 * a reader busy between two reads (a turn drawing and saving the pieces it had) would lose the
 * end of a cut answer. Here a read always waits on the engine's stream, which hands each piece
 * over as it arrives, and the pieces wait in this stream's queue; a failure reaches the reader
 * only once that queue is empty. With `ending`, a body that ended as a body does is only whole
 * when `ending` says so: the shell ends a cut body that way (a failed load arriving before the
 * page took its answer loses the bytes in the engine) and tells how it ended when asked.
 * Cancelling this stream cancels the engine's.
 */
export function keptBeforeFailure(body: ReadableStream<Uint8Array>, ending?: BodyEnding): ReadableStream<Uint8Array> {
  const reader = body.getReader();
  let failure: { error: unknown } | undefined;
  let closed = false;
  return new ReadableStream<Uint8Array>(
    {
      start(controller) {
        const fail = (error: unknown) => {
          failure = { error };
          // Nothing waits in the queue: the reader may hear of it now; else when it has read all.
          if ((controller.desiredSize ?? 0) >= 0) controller.error(error);
        };
        void (async () => {
          try {
            for (;;) {
              const { done, value } = await reader.read();
              if (closed) return;
              if (done) break;
              controller.enqueue(value);
            }
          } catch (error) {
            if (!closed) fail(error);
            return;
          }
          let cut: unknown;
          try {
            cut = await ending?.();
          } catch (error) {
            cut = error;
          }
          if (closed) return;
          if (cut === undefined) controller.close();
          else fail(cut);
        })();
      },
      pull(controller) {
        // Called when a read waits on an empty queue.
        if (failure) controller.error(failure.error);
      },
      cancel(reason) {
        closed = true;
        return reader.cancel(reason);
      },
    },
    { highWaterMark: 0 },
  );
}
