// In the browser preview only, the page's confirmation services are reachable from the
// window, so screen tests can raise a dialog or an approval without a model turn.
import type { ApprovalRequest } from "../tools/approvals";
import { askConfirm, type DialogOptions } from "./layout/dialogs";
import type { AppController } from "./state/controller";

export interface PreviewHooks {
  askConfirm(message: string, options?: DialogOptions): Promise<boolean>;
  confirm(request: ApprovalRequest): Promise<boolean>;
}

export function exposePreviewHooks(controller: AppController): void {
  if (controller.store.get().desktop) return;
  const hooks: PreviewHooks = { askConfirm, confirm: (request) => controller.actions.confirm(request) };
  (window as unknown as { pelmoraPreview?: PreviewHooks }).pelmoraPreview = hooks;
}
