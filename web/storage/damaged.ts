// A record that does not parse is never written over: its bytes are moved aside under a name
// that carries the time (as config.json's backups do), and whoever reads the data folder is
// told once which record it was.
import type { DataStore } from "./dataJson";

type DamageWatcher = (path: string, aside: string) => void;

const watchers = new WeakMap<DataStore, Set<DamageWatcher>>();

/** Calls `watcher` for every record of `store` moved aside from now on. */
export function watchDamagedRecords(store: DataStore, watcher: DamageWatcher): () => void {
  let set = watchers.get(store);
  if (!set) watchers.set(store, (set = new Set()));
  set.add(watcher);
  return () => void set.delete(watcher);
}

/** "chats/abc.json" at time t: "chats/abc.damaged-t.json". */
export function asideName(path: string, now: number): string {
  const dot = path.endsWith(".json") ? path.length - 5 : path.length;
  return `${path.slice(0, dot)}.damaged-${now}${path.slice(dot)}`;
}

/** Whether a file name is one of those copies (never read as a record). */
export function isAsideName(name: string): boolean {
  return /\.damaged-\d+(\.json)?$/.test(name);
}

/**
 * Keeps the damaged bytes under the aside name and tells the watchers; the caller then writes
 * the new record over the old one, or removes it (`remove`).
 */
export async function moveAside(
  store: DataStore,
  path: string,
  bytes: Uint8Array,
  options: { remove?: boolean; now?: number } = {},
): Promise<string> {
  const aside = asideName(path, options.now ?? Date.now());
  if (store.desktop) await store.writeBytes(aside, bytes);
  else await store.write(null, aside, new TextDecoder().decode(bytes));
  if (options.remove) await store.remove(null, path);
  for (const watcher of watchers.get(store) ?? []) {
    try {
      watcher(path, aside);
    } catch {
      // A watcher's failure is its own.
    }
  }
  return aside;
}
