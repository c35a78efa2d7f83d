// Model parameters: the table of the ones Pelmora can send, their checks and the merge of
// the three levels (global, workspace, chat), later levels winning key by key.
import { messages } from "../texts/index";

const paramTexts = messages.params;

export type ParamKey =
  | "temperature"
  | "topP"
  | "topK"
  | "minP"
  | "frequencyPenalty"
  | "presencePenalty"
  | "repeatPenalty"
  | "repeatLastN"
  | "maxTokens"
  | "seed";

export type ModelParams = Partial<Record<ParamKey, number>>;

export interface ParamSpec {
  key: ParamKey;
  /** The name sent to the provider. */
  apiName: string;
  min?: number;
  max?: number;
  step: number;
  integer: boolean;
  /** The slider's own range, when it differs from min..max or they are open. */
  slider?: readonly [number, number];
  /** The hint shown in an empty field. */
  typical?: number;
}

export const ModelParamTable: readonly ParamSpec[] = [
  {
    key: "temperature",
    apiName: "temperature",
    min: 0,
    max: 2,
    step: 0.05,
    integer: false,
    slider: [0, 2],
    typical: 1,
  },
  { key: "topP", apiName: "top_p", min: 0, max: 1, step: 0.01, integer: false, slider: [0, 1], typical: 1 },
  { key: "topK", apiName: "top_k", min: 0, step: 1, integer: true, slider: [0, 200], typical: 40 },
  { key: "minP", apiName: "min_p", min: 0, max: 1, step: 0.01, integer: false, slider: [0, 1], typical: 0 },
  {
    key: "frequencyPenalty",
    apiName: "frequency_penalty",
    min: -2,
    max: 2,
    step: 0.05,
    integer: false,
    slider: [-2, 2],
    typical: 0,
  },
  {
    key: "presencePenalty",
    apiName: "presence_penalty",
    min: -2,
    max: 2,
    step: 0.05,
    integer: false,
    slider: [-2, 2],
    typical: 0,
  },
  {
    key: "repeatPenalty",
    apiName: "repeat_penalty",
    min: 0,
    max: 2,
    step: 0.01,
    integer: false,
    slider: [0, 2],
    typical: 1,
  },
  { key: "repeatLastN", apiName: "repeat_last_n", min: -1, step: 1, integer: true, slider: [-1, 2048], typical: 64 },
  { key: "maxTokens", apiName: "max_tokens", min: 1, step: 1, integer: true, slider: [1, 32768], typical: 4096 },
  { key: "seed", apiName: "seed", step: 1, integer: true },
];

function isSet(value: unknown): boolean {
  return value !== undefined && value !== null;
}

export function isValidParam(row: ParamSpec, value: unknown): value is number {
  if (typeof value !== "number" || !Number.isFinite(value)) return false;
  if (row.integer && !Number.isInteger(value)) return false;
  if (row.min !== undefined && value < row.min) return false;
  if (row.max !== undefined && value > row.max) return false;
  return true;
}

/** What a valid value must be, for the parameter messages. */
export function paramRule(row: ParamSpec): string {
  if (row.integer) return row.min === undefined ? paramTexts.ruleAnyInteger : paramTexts.ruleInteger(row.min);
  return paramTexts.ruleNumber(row.min ?? 0, row.max ?? 0);
}

/** The range shown beside a parameter's label. */
export function paramRangeText(row: ParamSpec): string {
  if (row.min !== undefined && row.max !== undefined) return paramTexts.range(row.min, row.max);
  if (row.min !== undefined) return paramTexts.rangeMin(row.min);
  return paramTexts.any;
}

export function sliderRange(row: ParamSpec): readonly [number, number] | undefined {
  if (row.slider) return row.slider;
  if (row.min !== undefined && row.max !== undefined) return [row.min, row.max];
  return undefined;
}

/** The valid parameters of a parsed value, with one message per bad key. */
export function validateParams(value: unknown, label = "modelParams"): { params: ModelParams; errors: string[] } {
  const params: ModelParams = {};
  const errors: string[] = [];
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    return { params, errors: [`«${label}» deve essere un oggetto.`] };
  }
  const source = value as Record<string, unknown>;
  for (const row of ModelParamTable) {
    const v = source[row.key];
    if (!isSet(v)) continue;
    if (isValidParam(row, v)) params[row.key] = v;
    else errors.push(paramTexts.invalid(`${label}.${row.key}`, paramRule(row)));
  }
  return { params, errors };
}

/** The levels merged key by key; later levels win, absent levels are skipped. */
export function mergeParams(...levels: (ModelParams | undefined | null)[]): ModelParams {
  const merged: ModelParams = {};
  for (const level of levels) {
    if (!level) continue;
    for (const row of ModelParamTable) {
      const v = level[row.key];
      if (isSet(v)) merged[row.key] = v;
    }
  }
  return merged;
}

export function hasParams(params: ModelParams | undefined | null): boolean {
  return !!params && ModelParamTable.some((row) => isSet(params[row.key]));
}

/** The set parameters under their provider names, or undefined when none is set. */
export function toApiParams(params: ModelParams | undefined | null): Record<string, number> | undefined {
  if (!hasParams(params)) return undefined;
  const out: Record<string, number> = {};
  for (const row of ModelParamTable) {
    const v = params![row.key];
    if (isSet(v)) out[row.apiName] = v as number;
  }
  return out;
}
