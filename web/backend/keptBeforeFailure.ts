// An answer's body whose pieces that arrived before a failure are all read before the failure.

/**
 * The engine's fetch stream drops the pieces still waiting in its queue when the load fails, so
 * a reader busy between two reads (a turn drawing and saving the pieces it had) would lose the
 * end of a cut answer. Here a read always waits on the engine's stream, which hands each piece
 * over as it arrives, and the pieces wait in this stream's queue; a failure reaches the reader
 * only once that queue is empty. Cancelling this stream cancels the engine's.
 */
export function keptBeforeFailure(body: ReadableStream<Uint8Array>): ReadableStream<Uint8Array> {
  const reader = body.getReader();
  let failure: { error: unknown } | undefined;
  let closed = false;
  return new ReadableStream<Uint8Array>(
    {
      start(controller) {
        void (async () => {
          try {
            for (;;) {
              const { done, value } = await reader.read();
              if (closed) return;
              if (done) return controller.close();
              controller.enqueue(value);
            }
          } catch (error) {
            if (closed) return;
            failure = { error };
            // Nothing waits in the queue: the reader may hear of it now; else when it has read all.
            if ((controller.desiredSize ?? 0) >= 0) controller.error(error);
          }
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
