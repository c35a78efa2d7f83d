// Choices kept as lists or optional keys of a record: an empty list or selection is stored as
// an absent key.

/** The selection with the id checked (appended) or unchecked (removed). */
export function toggleId(selected: readonly string[], id: string, checked: boolean): string[] {
  const rest = selected.filter((s) => s !== id);
  return checked ? [...rest, id] : rest;
}

/** Undefined for an empty text or list, so saving it removes the key; other values as they are. */
export function emptyToAbsent<T>(value: T): T | undefined {
  if (value === "" || value === null) return undefined;
  if (Array.isArray(value) && value.length === 0) return undefined;
  return value;
}

/** A copy of the record with the key set, or removed when the value is absent or an empty text. */
export function withField<T extends object, K extends keyof T>(record: T, key: K, value: T[K] | undefined): T {
  const next = { ...record };
  if (value === undefined || value === "") delete next[key];
  else next[key] = value;
  return next;
}
