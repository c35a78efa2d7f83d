// In the browser preview only, the page's confirmation services are reachable from the
// window, so screen tests can raise a dialog or an approval without a model turn, and an
// update offer without an update server (the preview never checks for one).
import type { ApprovalRequest } from "../tools/approvals";
import { askConfirm, type DialogOptions } from "./layout/dialogs";
import type { AppController } from "./state/controller";
import type { UpdateManifest } from "./updater";

export interface PreviewHooks {
  askConfirm(message: string, options?: DialogOptions): Promise<boolean>;
  confirm(request: ApprovalRequest): Promise<boolean>;
  offerUpdate(manifest: UpdateManifest): void;
}

export function exposePreviewHooks(controller: AppController): void {
  if (controller.store.get().desktop) return;
  const hooks: PreviewHooks = {
    askConfirm,
    confirm: (request) => controller.actions.confirm(request),
    offerUpdate: (update) => controller.store.set({ update }),
  };
  (window as unknown as { pelmoraPreview?: PreviewHooks }).pelmoraPreview = hooks;
}
