// A value worked out once per object and kept with it: records and messages are never changed
// in place, so what was made from one (its text, its bytes, its request form) stays right.

/** The value kept with `owner` in `cache`, made the first time; for a non-object, made afresh. */
export function keptWith<V>(cache: WeakMap<object, V>, owner: unknown, make: () => V): V {
  if (typeof owner !== "object" || owner === null) return make();
  let value = cache.get(owner);
  if (value === undefined) {
    value = make();
    cache.set(owner, value);
  }
  return value;
}

/**
 * How far `list` repeats `before` (the same objects at the same places), both compared from
 * their item `head` on: the items before it may differ (a request's system prompt is made
 * afresh for each request, while the history after it is the same objects).
 */
export function repeatsUpTo(list: readonly unknown[], before: readonly unknown[], head: number): number {
  const limit = Math.min(list.length, before.length);
  let i = head;
  while (i < limit && list[i] === before[i]) i++;
  return i;
}
