// A panel sliding in from the right over a dimmed backdrop; Escape or a press on the backdrop closes it.
import { useEffect, type ReactNode } from "react";
import { messages } from "../../texts/index";
import { Icon, type IconName } from "../layout/icons";
import "./workspace.css";

export function OffCanvas({
  title,
  icon,
  actions,
  onClose,
  children,
}: {
  title: string;
  icon?: IconName;
  actions?: ReactNode;
  onClose: () => void;
  children: ReactNode;
}) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  return (
    <div
      className="offcanvas-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <aside className="offcanvas" role="dialog" aria-label={title}>
        <header className="offcanvas-head">
          {icon && <Icon name={icon} />}
          <strong className="offcanvas-title">{title}</strong>
          <div className="offcanvas-actions">{actions}</div>
          <button
            type="button"
            className="icon-button"
            title={messages.common.close}
            aria-label={messages.common.close}
            onClick={onClose}
          >
            <Icon name="x" />
          </button>
        </header>
        <div className="offcanvas-body">{children}</div>
      </aside>
    </div>
  );
}
