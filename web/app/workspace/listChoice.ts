// Choices kept as lists or optional keys of a record: an empty list or selection is stored as
// an absent key.

/** The selection with the id checked (appended) or unchecked (removed). */
export function toggleId(selected: readonly string[], id: string, checked: boolean): string[] {
  const rest = selected.filter((s) => s !== id);
  return checked ? [...rest, id] : rest;
}

type Emptyish = string | readonly unknown[] | undefined | null;

function isEmpty(value: Emptyish | object): boolean {
  if (value === undefined || value === null || value === "") return true;
  return Array.isArray(value) && value.length === 0;
}

/** A copy of the record with the key set, or without it when the value is empty. */
export function withOptional<T extends object, K extends keyof T>(record: T, key: K, value: T[K] | undefined): T {
  const next = { ...record };
  if (isEmpty(value as Emptyish)) delete next[key];
  else next[key] = value as T[K];
  return next;
}
