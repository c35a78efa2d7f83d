// The page's application state, made and started before the screens exist: it needs no React,
// so its stored lists are read while React and the screens are still loading.
import { getBackend } from "../backend";
import { exposePreviewHooks } from "./previewHooks";
import { createAppController, type AppController } from "./state/controller";
import { registerTelegramBot } from "./state/telegramSetup";

export async function startPageController(): Promise<AppController> {
  const controller = createAppController({ backend: await getBackend() });
  registerTelegramBot(controller.services);
  window.addEventListener("pagehide", () => controller.dispose());
  exposePreviewHooks(controller);
  void controller.start();
  return controller;
}
