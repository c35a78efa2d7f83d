import "@fontsource/inter/400.css";
import "@fontsource/inter/500.css";
import "@fontsource/inter/600.css";
import "@fontsource/jetbrains-mono/400.css";
import "./layout/app.css";
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { AppShell } from "./layout/AppShell";
import { installFocusKeeper } from "./layout/focusKeeper";
import { AppProvider } from "./state/AppProvider";
import type { AppController } from "./state/controller";

export function mountApp(root: HTMLElement, controller: AppController): void {
  installFocusKeeper(document);
  // Rendered at once rather than in a later task: the next frame draws it.
  const app = createRoot(root);
  flushSync(() =>
    app.render(
      <StrictMode>
        <AppProvider controller={controller}>
          <AppShell />
        </AppProvider>
      </StrictMode>,
    ),
  );
}
