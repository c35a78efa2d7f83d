// The model-parameter editor: one field per parameter of the table, each with a slider where
// the parameter has a range and a number input, and a reset of the whole map.
import { useEffect, useRef, useState } from "react";
import { messages } from "../../texts/index";
import {
  hasParams,
  ModelParamTable,
  paramRangeText,
  sliderRange,
  type ModelParams,
  type ParamSpec,
} from "../../storage/modelParams";
import { Icon } from "../layout/icons";
import {
  blurOutcome,
  DelayedReport,
  paramValueText,
  readParamText,
  sliderPosition,
  SLIDER_DELAY_MS,
  withParam,
} from "./paramField";
import "./workspace.css";

const texts = messages.params;

export function ParamField({
  row,
  value,
  fallback,
  onChange,
}: {
  row: ParamSpec;
  value: number | undefined;
  fallback: number | undefined;
  onChange: (value: number | undefined) => void;
}) {
  const [text, setText] = useState(paramValueText(value));
  const latest = useRef({ value, onChange });
  latest.current = { value, onChange };
  const delayed = useRef(new DelayedReport(SLIDER_DELAY_MS));
  useEffect(() => setText(paramValueText(value)), [value]);
  useEffect(() => () => delayed.current.cancel(), []);

  const report = (next: number | undefined, delay: boolean) =>
    delayed.current.report(
      next,
      () => latest.current.value,
      (v) => latest.current.onChange(v),
      delay,
    );

  const typed = readParamText(row, text);
  const range = sliderRange(row);
  const label = texts.labels[row.key];
  return (
    <div className={typed.set ? "param-field" : "param-field unset"}>
      <div className="param-head">
        <span className="param-label">{label}</span>
        <span className="param-range">{paramRangeText(row)}</span>
        {typed.set && (
          <button
            type="button"
            className="icon-button small"
            title={texts.reset}
            aria-label={texts.reset}
            onClick={() => {
              setText("");
              report(undefined, false);
            }}
          >
            <Icon name="x" size={14} />
          </button>
        )}
      </div>
      <div className="param-inputs">
        {range && (
          <input
            type="range"
            aria-label={label}
            min={range[0]}
            max={range[1]}
            step={row.step}
            value={sliderPosition(row, text, fallback)}
            onChange={(e) => {
              setText(e.target.value);
              report(Number(e.target.value), true);
            }}
          />
        )}
        <input
          type="text"
          inputMode="decimal"
          aria-label={label}
          className={[range ? "param-number" : "param-number wide", typed.bad ? "bad" : ""].join(" ").trim()}
          aria-invalid={typed.bad}
          placeholder={fallback === undefined ? texts.providerDefault : String(fallback)}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onBlur={() => {
            const outcome = blurOutcome(row, text, value);
            if (outcome.kind === "restore") setText(outcome.text);
            else report(outcome.value, false);
          }}
        />
      </div>
    </div>
  );
}

export function ParamsEditor({
  value,
  fallback,
  resetHint,
  onChange,
}: {
  value: ModelParams | undefined;
  fallback: ModelParams | undefined;
  resetHint: string;
  onChange: (params: ModelParams) => void;
}) {
  // Quick successive changes of different fields build on each other, not on a stale prop.
  const latest = useRef(value);
  useEffect(() => {
    latest.current = value;
  }, [value]);
  return (
    <div className="params-editor">
      <div className="params-toolbar">
        <button
          type="button"
          className="small"
          title={resetHint}
          disabled={!hasParams(value)}
          onClick={() => {
            latest.current = {};
            onChange({});
          }}
        >
          <Icon name="refresh" size={14} /> {texts.resetAll}
        </button>
      </div>
      {ModelParamTable.map((row) => (
        <ParamField
          key={row.key}
          row={row}
          value={value?.[row.key]}
          fallback={fallback?.[row.key]}
          onChange={(v) => {
            const next = withParam(latest.current, row.key, v);
            latest.current = next;
            onChange(next);
          }}
        />
      ))}
      <p className="hint">{texts.nonStandard}</p>
    </div>
  );
}
