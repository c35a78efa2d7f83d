// The frame of the interface: rail, chat list, main area, and the dialogs over everything.
import { useEffect } from "react";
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

  const Page = PAGES[app.view];
  return (
    <div className="app-shell">
      <Rail />
      {!app.config.sidebarHidden && <Sidebar />}
      <main className="main-area">
        {!app.desktop && <div className="info-banner">{messages.app.browserMode}</div>}
        {app.update && <UpdateCard />}
        <div className="page-host" data-view={app.view}>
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
