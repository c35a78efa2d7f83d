// The narrow column of views at the left edge, reorderable by dragging or with Alt+Arrow.
import { useRef, useState } from "react";
import { moveItem } from "../../storage/layout";
import { messages } from "../../texts/index";
import { useApp, useAppController } from "../state/AppProvider";
import { Icon } from "./icons";
import {
  DRAG_THRESHOLD,
  dragTarget,
  keyboardMove,
  railOrder,
  RAIL_VIEWS,
  shownViews,
  type RailView,
} from "./railLogic";

export const SITE_URL = "https://pelmora.app/";

interface Drag {
  view: RailView;
  startY: number;
  moved: boolean;
}

export function Rail() {
  const app = useApp();
  const backend = useAppController().services.backend;
  const order = railOrder(app.config);
  const [preview, setPreview] = useState<RailView[] | null>(null);
  const drag = useRef<Drag | null>(null);
  const swallowClick = useRef(false);
  const buttons = useRef(new Map<RailView, HTMLButtonElement>());
  const shown = shownViews(preview ?? order, app.config);

  const saveOrder = (next: RailView[]) => {
    app.saveConfig({ ...app.config, railOrder: next }).catch(() => undefined);
  };

  const onPointerMove = (e: React.PointerEvent) => {
    const d = drag.current;
    if (!d) return;
    if (!d.moved && Math.abs(e.clientY - d.startY) < DRAG_THRESHOLD) return;
    d.moved = true;
    const visible = shownViews(order, app.config).map((view) => ({
      view,
      bottom: buttons.current.get(view)?.getBoundingClientRect().bottom ?? 0,
    }));
    setPreview(moveItem(order, d.view, dragTarget(e.clientY, visible)));
  };

  const onPointerUp = () => {
    const d = drag.current;
    drag.current = null;
    if (d?.moved && preview) {
      swallowClick.current = true;
      saveOrder(preview);
    }
    setPreview(null);
  };

  return (
    <nav className={`rail${preview ? " dragging" : ""}`} aria-label={messages.app.name}>
      <a
        className="rail-logo"
        href={SITE_URL}
        title={messages.app.site}
        onClick={(e) => {
          // The page never navigates away: the site opens in the system's browser.
          e.preventDefault();
          backend.openUrl(SITE_URL).catch(() => undefined);
        }}
        onAuxClick={(e) => {
          if (e.button !== 1) return;
          e.preventDefault();
          backend.openUrl(SITE_URL).catch(() => undefined);
        }}
      >
        <img src="/icon.png" alt={messages.app.name} width={30} height={30} />
      </a>
      <button
        className="rail-button"
        title={messages.nav.newChat}
        aria-label={messages.nav.newChat}
        onClick={() => app.newChat()}
      >
        <Icon name="plus" />
      </button>
      <button
        className={`rail-button${app.view === "chat" ? " active" : ""}`}
        title={messages.nav.chats}
        aria-label={messages.nav.chats}
        aria-current={app.view === "chat" ? "page" : undefined}
        onClick={() => {
          app.setView("chat");
          if (app.config.sidebarHidden) void app.toggleSidebar();
        }}
      >
        <Icon name="chat" />
      </button>
      <div className="rail-separator" />
      {shown.map((view) => {
        const item = RAIL_VIEWS.find((v) => v.view === view)!;
        const active = app.view === view;
        return (
          <button
            key={view}
            ref={(el) => {
              if (el) buttons.current.set(view, el);
              else buttons.current.delete(view);
            }}
            className={`rail-button${active ? " active" : ""}`}
            title={preview ? undefined : item.label}
            aria-label={item.label}
            aria-current={active ? "page" : undefined}
            data-view={view}
            onPointerDown={(e) => {
              if (e.button !== 0) return;
              drag.current = { view, startY: e.clientY, moved: false };
              e.currentTarget.setPointerCapture?.(e.pointerId);
            }}
            onPointerMove={onPointerMove}
            onPointerUp={onPointerUp}
            onPointerCancel={() => {
              drag.current = null;
              setPreview(null);
            }}
            onClick={() => {
              if (swallowClick.current) {
                swallowClick.current = false;
                return;
              }
              app.setView(view);
            }}
            onKeyDown={(e) => {
              if (!e.altKey || (e.key !== "ArrowUp" && e.key !== "ArrowDown")) return;
              e.preventDefault();
              const next = keyboardMove(order, shownViews(order, app.config), view, e.key === "ArrowUp" ? -1 : 1);
              if (next) saveOrder(next);
            }}
          >
            <Icon name={item.icon} />
          </button>
        );
      })}
      <span className="rail-fill" />
      <button
        className={`rail-button${app.view === "settings" ? " active" : ""}`}
        title={messages.nav.settings}
        aria-label={messages.nav.settings}
        aria-current={app.view === "settings" ? "page" : undefined}
        onClick={() => app.setView("settings")}
      >
        <Icon name="gear" />
      </button>
    </nav>
  );
}
