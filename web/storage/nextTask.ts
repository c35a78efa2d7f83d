// Waiting one task: a message posted on a channel runs as the next task without the clamping
// and throttling that browsers apply to timers (WebKit slows the timers of a hidden page, which
// would hold back saves and notifications of a window in the background). Where there is no
// MessageChannel, a zero timer stands in.

type Run = () => void;

let pending: Run[] = [];
let channel: MessageChannel | undefined;

// Node keeps a process alive for a port that is referenced: referenced only while a step waits,
// so a script ends once no step does, and never ends with a step still waiting.
type NodePort = MessagePort & { ref?: () => void; unref?: () => void };

function flush(): void {
  (channel?.port1 as NodePort | undefined)?.unref?.();
  const runs = pending;
  pending = [];
  for (const run of runs) {
    try {
      run();
    } catch (err) {
      // One failing step must not hold back the others; its error is still reported.
      queueMicrotask(() => {
        throw err;
      });
    }
  }
}

function post(): void {
  if (!channel) {
    channel = new MessageChannel();
    channel.port1.onmessage = flush;
  }
  (channel.port1 as NodePort).ref?.();
  channel.port2.postMessage(null);
}

/** Runs `run` in a later task. */
export function runNextTask(run: Run): void {
  if (typeof MessageChannel !== "function") {
    setTimeout(run, 0);
    return;
  }
  pending.push(run);
  if (pending.length === 1) post();
}

/** Resolves in a later task. */
export function nextTask(): Promise<void> {
  return new Promise((resolve) => runNextTask(resolve));
}
