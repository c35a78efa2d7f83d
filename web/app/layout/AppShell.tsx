// The frame of the interface: rail, chat list, main area, and the dialogs over everything.
import { useEffect, useRef } from "react";
import { featureFlags } from "../../storage/config";
import { messages } from "../../texts/index";
import { ApprovalDialog } from "../laterApprovalDialog";
import { useApp } from "../state/AppProvider";
import { DialogQueue } from "./DialogQueue";
import { PAGES, SpacePanel, UpdateCard } from "./pages";
import { Rail } from "./Rail";
import { isSidebarShortcut } from "./shortcuts";
import { Sidebar } from "./Sidebar";
import { Toasts } from "./Toasts";
import { focusNewView } from "./viewFocus";

export function AppShell() {
  const app = useApp();
  const { toggleSidebar } = app;

  // Listened for only once the interface is shown, so the default settings held while
  // loading are never saved.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isSidebarShortcut(e)) return;
      e.preventDefault();
      void toggleSidebar();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [toggleSidebar]);

  // After a switch of view (not at the first draw), the keys go to the new view.
  const host = useRef<HTMLDivElement>(null);
  const shownView = useRef(app.view);
  useEffect(() => {
    if (shownView.current === app.view || !host.current) return;
    shownView.current = app.view;
    return focusNewView(host.current, host.current.ownerDocument);
  }, [app.view]);

  const Page = PAGES[app.view];
  return (
    <div className="app-shell">
      <Rail />
      {!app.config.sidebarHidden && <Sidebar />}
      <main className="main-area">
        {!app.desktop && <div className="info-banner">{messages.app.browserMode}</div>}
        {app.update && <UpdateCard />}
        <div className="page-host" data-view={app.view} ref={host}>
          <Page />
        </div>
      </main>
      <ApprovalDialog pending={app.pendingConfirm} />
      {featureFlags(app.config).spaces && app.spacePanel !== null && <SpacePanel />}
      <DialogQueue />
      <Toasts />
    </div>
  );
}
