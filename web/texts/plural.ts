// Counts are written with the digit 1 and the singular for exactly one,
// and with the number and the plural otherwise ("1 file", "3 file",
// "1 ricordo", "4 ricordi").
export function countText(n: number, one: string, many: string): string {
  return n === 1 ? `1 ${one}` : `${n} ${many}`;
}

// A figure shown inside a text: callers pass numbers already formatted for
// the Italian locale (grouping) as text, or plain numbers.
export type Figure = number | string;
