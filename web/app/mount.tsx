import "@fontsource/inter/400.css";
import "@fontsource/inter/500.css";
import "@fontsource/inter/600.css";
import "@fontsource/jetbrains-mono/400.css";
import "./layout/app.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { getBackend } from "../backend";
import { AppShell } from "./layout/AppShell";
import { installFocusKeeper } from "./layout/focusKeeper";
import { AppProvider } from "./state/AppProvider";
import { exposePreviewHooks } from "./previewHooks";
import { createAppController } from "./state/controller";
import { registerTelegramBot } from "./state/telegramSetup";

export async function mountApp(root: HTMLElement): Promise<void> {
  const controller = createAppController({ backend: await getBackend() });
  registerTelegramBot(controller.services);
  window.addEventListener("pagehide", () => controller.dispose());
  exposePreviewHooks(controller);
  installFocusKeeper(document);
  // The data is asked for now, so its reads overlap the first render of the splash.
  void controller.start();
  createRoot(root).render(
    <StrictMode>
      <AppProvider controller={controller}>
        <AppShell />
      </AppProvider>
    </StrictMode>,
  );
}
