// A button that acts only after being held: for deletions that must not happen by a slip.
import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";

export const HOLD_MS = 1_500;

export function HoldButton({
  onHold,
  duration = HOLD_MS,
  title,
  label,
  className,
  children,
}: {
  onHold: () => void;
  duration?: number;
  title: string;
  label?: string;
  className?: string;
  children?: ReactNode;
}) {
  const [holding, setHolding] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const end = () => {
    clearTimeout(timer.current);
    timer.current = undefined;
    setHolding(false);
  };
  const begin = () => {
    clearTimeout(timer.current);
    setHolding(true);
    timer.current = setTimeout(() => {
      timer.current = undefined;
      setHolding(false);
      onHold();
    }, duration);
  };
  useEffect(() => () => clearTimeout(timer.current), []);

  const classes = ["hold-button", label ? "with-label" : "icon-button", holding ? "holding" : "", className ?? ""]
    .filter(Boolean)
    .join(" ");
  return (
    <button
      type="button"
      className={classes}
      title={title}
      aria-label={label ? undefined : title}
      style={{ "--hold-ms": `${duration}ms` } as CSSProperties}
      draggable={false}
      onPointerDown={(e) => {
        e.stopPropagation();
        if (e.button === 0) begin();
      }}
      onPointerUp={end}
      onPointerLeave={end}
      onPointerCancel={end}
      onBlur={end}
      onKeyDown={(e) => {
        if (e.key !== "Enter" && e.key !== " ") return;
        e.preventDefault();
        e.stopPropagation();
        if (!e.repeat) begin();
      }}
      onKeyUp={(e) => {
        if (e.key === "Enter" || e.key === " ") end();
      }}
      onClick={(e) => e.stopPropagation()}
      onContextMenu={(e) => e.preventDefault()}
      onDragStart={(e) => e.preventDefault()}
    >
      <span className="hold-ring">
        <svg className="hold-ring-svg" viewBox="0 0 24 24" width={20} height={20} aria-hidden="true">
          <circle className="hold-ring-track" cx={12} cy={12} r={11} pathLength={100} />
        </svg>
        {children}
      </span>
      {label && <span className="hold-label">{label}</span>}
    </button>
  );
}
