// A section whose body opens and closes from its head button.
import { useId, useState, type ReactNode } from "react";
import { Icon } from "../layout/icons";
import "./workspace.css";

export function Collapse({
  title,
  hint,
  defaultOpen = false,
  children,
}: {
  title: string;
  hint?: string;
  defaultOpen?: boolean;
  children: ReactNode;
}) {
  const [open, setOpen] = useState(defaultOpen);
  const body = useId();
  return (
    <section className={open ? "collapse open" : "collapse"}>
      <button
        type="button"
        className="collapse-head"
        aria-expanded={open}
        aria-controls={body}
        onClick={() => setOpen(!open)}
      >
        <Icon name="chevron" className="collapse-chevron" />
        <strong>{title}</strong>
        {hint && <span className="collapse-hint">{hint}</span>}
      </button>
      {open && (
        <div className="collapse-body" id={body}>
          {children}
        </div>
      )}
    </section>
  );
}
