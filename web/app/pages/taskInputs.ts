// The Tasks form's inputs: local date-time fields and the repeat step.

function two(n: number): string {
  return String(n).padStart(2, "0");
}

/** A moment as a local date-time field value, "YYYY-MM-DDTHH:MM". */
export function toLocalInput(time: number): string {
  const d = new Date(time);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** The moment a date-time field names, or undefined when its text does not parse. */
export function fromLocalInput(text: string): number | undefined {
  const match = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(text);
  if (!match) return undefined;
  const [, y, mo, d, h, mi] = match.map(Number);
  const time = new Date(y, mo - 1, d, h, mi).getTime();
  return Number.isNaN(time) ? undefined : time;
}

/** max(1, the number, 1 when not a number). */
export function everyFromInput(text: string): number {
  const n = Number(text);
  return Number.isNaN(n) || text.trim() === "" ? 1 : Math.max(1, n);
}
