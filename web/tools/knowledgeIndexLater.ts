// The page's knowledge index, whose code (ranking, the worker's client, the readers of stored
// terms and texts) is read when a base is first opened rather than at start-up: most pages
// open none before their first screen is drawn.
import { loadCode } from "../storage/codeLoad";
import type { IndexWorker, KnowledgeIndex, KnowledgeIndexOptions } from "./knowledgeIndex";

export interface LaterIndexOptions extends Omit<KnowledgeIndexOptions, "startWorker"> {
  /** Starts the worker; the page's module worker where the platform has workers when absent. */
  startWorker?: () => IndexWorker;
}

export function laterKnowledgeIndex(options: LaterIndexOptions = {}): KnowledgeIndex {
  let index: KnowledgeIndex | undefined;
  let loading: Promise<KnowledgeIndex> | undefined;
  let disposed = false;
  const load = () =>
    (loading ??= loadCode(() => import("./knowledgeIndex")).then(
      ({ createKnowledgeIndex, defaultIndexWorker }) => {
        index = createKnowledgeIndex({ ...options, startWorker: options.startWorker ?? defaultIndexWorker() });
        if (disposed) index.dispose();
        return index;
      },
      (err: unknown) => {
        loading = undefined;
        throw err;
      },
    ));
  return {
    open: async (store, baseId) => (await load()).open(store, baseId),
    // Until it is read it has not fallen back to the page's thread.
    inWorker: () => index?.inWorker() ?? true,
    dispose() {
      disposed = true;
      index?.dispose();
    },
  };
}
