// What a model-parameter field computes from its typed text, and the latest-map merge of the
// editor. No React: the components only show these.
import {
  isValidParam,
  ModelParamTable,
  sliderRange,
  type ModelParams,
  type ParamKey,
  type ParamSpec,
} from "../../storage/modelParams";

export const SLIDER_DELAY_MS = 350;

export interface ParamText {
  /** The trimmed text is not empty. */
  set: boolean;
  /** Set, and the number fails the row's check. */
  bad: boolean;
  number: number;
}

/** The typed text read with a comma as the decimal point. */
export function readParamText(row: ParamSpec, text: string): ParamText {
  const trimmed = text.trim();
  const number = trimmed === "" ? Number.NaN : Number(trimmed.replace(",", "."));
  const set = trimmed !== "";
  return { set, bad: set && !isValidParam(row, number), number };
}

/** The text a field shows for a value. */
export function paramValueText(value: number | undefined): string {
  return value === undefined ? "" : String(value);
}

/** Where the slider stands: the good typed number, else the fallback, the typical value, the minimum or 0. */
export function sliderPosition(row: ParamSpec, text: string, fallback: number | undefined): number {
  const range = sliderRange(row);
  const typed = readParamText(row, text);
  const raw = typed.set && !typed.bad ? typed.number : (fallback ?? row.typical ?? range?.[0] ?? 0);
  if (!range) return raw;
  return Math.min(range[1], Math.max(range[0], raw));
}

/** What leaving the field does: report none, report the number, or put the value's text back. */
export type BlurOutcome = { kind: "report"; value: number | undefined } | { kind: "restore"; text: string };

export function blurOutcome(row: ParamSpec, text: string, value: number | undefined): BlurOutcome {
  const typed = readParamText(row, text);
  if (!typed.set) return { kind: "report", value: undefined };
  if (!typed.bad) return { kind: "report", value: typed.number };
  return { kind: "restore", text: paramValueText(value) };
}

/** The map with one key set, or removed when the value is none. */
export function withParam(params: ModelParams | undefined, key: ParamKey, value: number | undefined): ModelParams {
  const next: ModelParams = { ...params };
  if (value === undefined) delete next[key];
  else next[key] = value;
  return next;
}

export function paramRow(key: ParamKey): ParamSpec {
  return ModelParamTable.find((row) => row.key === key)!;
}

/**
 * A report that waits for a quiet spell: a new call replaces one still waiting, and a value
 * equal to the present one is not reported at all.
 */
export class DelayedReport {
  private timer: ReturnType<typeof setTimeout> | undefined;
  constructor(private readonly delayMs: number) {}

  cancel(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
  }

  /** Reports now (delay false) or after the quiet spell; equal values are dropped. */
  report(
    value: number | undefined,
    present: () => number | undefined,
    send: (value: number | undefined) => void,
    delay: boolean,
  ): void {
    this.cancel();
    const fire = () => {
      this.timer = undefined;
      if (value !== present()) send(value);
    };
    if (delay) this.timer = setTimeout(fire, this.delayMs);
    else fire();
  }
}
