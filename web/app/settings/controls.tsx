// The settings page's small controls: a switch row with its hint, a number field that saves
// when it loses the focus, the banners and the section frame.
import { useEffect, useId, useState, type ReactNode } from "react";
import { messages } from "../../texts/index";
import { Icon } from "../layout/icons";
import { Switch } from "../workspace/Switch";

/** A text that follows an outside value: reset whenever the value changes. */
export function useFollowed<T>(value: T): [T, (next: T) => void] {
  const [local, setLocal] = useState(value);
  useEffect(() => setLocal(value), [value]);
  return [local, setLocal];
}

/**
 * A value read once from `source` (again when the source changes): `initial` until it comes,
 * and after a failed read; a read that ends after unmounting is dropped.
 */
export function useLoaded<S, T>(source: S, load: (source: S) => Promise<T>, initial: T): T {
  const [value, setValue] = useState(initial);
  useEffect(() => {
    let live = true;
    load(source)
      .then((v) => live && setValue(() => v))
      .catch(() => undefined);
    return () => {
      live = false;
    };
    // Only a new source reads again: the load is a new closure at every render.
  }, [source]);
  return value;
}

export function Section({ title, intro, children }: { title: string; intro?: string; children: ReactNode }) {
  return (
    <section className="settings-section">
      <h2>{title}</h2>
      {intro && <p className="settings-intro">{intro}</p>}
      {children}
    </section>
  );
}

export function SwitchRow({
  label,
  hint,
  checked,
  onChange,
  strong = false,
}: {
  label: string;
  hint?: string;
  checked: boolean;
  onChange: (on: boolean) => void;
  strong?: boolean;
}) {
  const id = useId();
  return (
    <div className="settings-switch-row">
      <div className="settings-switch-text">
        <label htmlFor={id} className={strong ? "settings-label strong" : "settings-label"}>
          {label}
        </label>
        {hint && <div className="settings-hint">{hint}</div>}
      </div>
      <Switch id={id} className="settings-switch" checked={checked} onChange={onChange} />
    </div>
  );
}

/**
 * A number field that saves when it loses the focus: `commit` gives false for a text that
 * must not be saved, and the field then shows the stored value again.
 */
export function NumberField({
  label,
  hint,
  value,
  min,
  max,
  step,
  commit,
}: {
  label: string;
  hint: string;
  value: string;
  min: number;
  max?: number;
  step: number;
  commit: (text: string) => boolean;
}) {
  const id = useId();
  const [text, setText] = useFollowed(value);
  return (
    <div className="settings-field">
      <label htmlFor={id} className="settings-label">
        {label}
      </label>
      <input
        id={id}
        type="number"
        inputMode="numeric"
        min={min}
        max={max}
        step={step}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onBlur={() => {
          if (!commit(text)) setText(value);
        }}
      />
      <div className="settings-hint">{hint}</div>
    </div>
  );
}

/** An information banner; its close control is an x button, or a "Chiudi" link when `linkClose`. */
export function InfoBanner({
  children,
  onClose,
  linkClose = false,
}: {
  children: ReactNode;
  onClose?: () => void;
  linkClose?: boolean;
}) {
  const close = messages.common.close;
  return (
    <div className="settings-banner info" role="status">
      <div className="settings-banner-text">{children}</div>
      {onClose &&
        (linkClose ? (
          <button type="button" className="settings-link" onClick={onClose}>
            {close}
          </button>
        ) : (
          <button type="button" className="icon-button" title={close} aria-label={close} onClick={onClose}>
            <Icon name="x" size={16} />
          </button>
        ))}
    </div>
  );
}

export function ErrorBanner({ title, children }: { title?: string; children: ReactNode }) {
  return (
    <div className="settings-banner error" role="alert">
      {title && <strong>{title}</strong>}
      <div className="settings-banner-text">{children}</div>
    </div>
  );
}

export function Warning({ children }: { children: ReactNode }) {
  return <div className="settings-warning">{children}</div>;
}
