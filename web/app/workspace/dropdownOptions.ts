// What the drop-down shows: its button text and the options left by the search.

export interface DropdownOption {
  value: string;
  label: string;
  hint?: string;
  group?: string;
}

/** More than this many options get a search field unless the caller decides. */
export const SEARCH_THRESHOLD = 8;

export function buttonText(
  value: string,
  options: readonly DropdownOption[],
  emptyLabel: string | undefined,
  placeholder: string | undefined,
  fallback: string,
): string {
  if (value === "" && emptyLabel !== undefined) return emptyLabel;
  return options.find((o) => o.value === value)?.label ?? placeholder ?? fallback;
}

/** Options whose label, hint or group contains the query, ignoring case. */
export function filterOptions(options: readonly DropdownOption[], query: string): DropdownOption[] {
  const q = query.trim().toLowerCase();
  if (q === "") return [...options];
  return options.filter((o) => [o.label, o.hint ?? "", o.group ?? ""].some((text) => text.toLowerCase().includes(q)));
}
