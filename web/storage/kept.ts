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
