// A panel sliding in from the right over a dimmed backdrop, modal: the focus moves in and stays
// inside; Escape or a press on the backdrop closes it and the focus goes back to its opener.
import { useRef, type ReactNode } from "react";
import { messages } from "../../texts/index";
import { Icon, type IconName } from "../layout/icons";
import { useModalSurface } from "../layout/modalSurface";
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
  const panel = useRef<HTMLElement>(null);
  const body = useRef<HTMLDivElement>(null);
  useModalSurface(panel, true, { initialFocus: body, onEscape: onClose });

  return (
    <div
      className="offcanvas-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <aside ref={panel} className="offcanvas" role="dialog" aria-modal="true" aria-label={title}>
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
        <div ref={body} className="offcanvas-body">
          {children}
        </div>
      </aside>
    </div>
  );
}
