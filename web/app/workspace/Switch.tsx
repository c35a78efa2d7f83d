// An on/off switch. Its name is `label`, or the <label> that points at its `id`; `className`
// picks the look (the knob takes the same class with "-knob").
export function Switch({
  checked,
  label,
  id,
  title,
  className = "switch",
  onChange,
  disabled,
}: {
  checked: boolean;
  label?: string;
  id?: string;
  title?: string;
  className?: string;
  onChange: (on: boolean) => void;
  disabled?: boolean;
}) {
  return (
    <button
      id={id}
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      title={title}
      disabled={disabled}
      className={checked ? `${className} on` : className}
      onClick={() => onChange(!checked)}
    >
      <span className={`${className}-knob`} />
    </button>
  );
}
