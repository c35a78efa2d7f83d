import "@fontsource/inter/400.css";
import "@fontsource/inter/500.css";
import "@fontsource/inter/600.css";
import "@fontsource/jetbrains-mono/400.css";
import "./layout/app.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppShell } from "./layout/AppShell";
import { installFocusKeeper } from "./layout/focusKeeper";
import { AppProvider } from "./state/AppProvider";
import type { AppController } from "./state/controller";

export function mountApp(root: HTMLElement, controller: AppController): void {
  installFocusKeeper(document);
  createRoot(root).render(
    <StrictMode>
      <AppProvider controller={controller}>
        <AppShell />
      </AppProvider>
    </StrictMode>,
  );
}
