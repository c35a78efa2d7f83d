// The window globals that screen tests reach from code evaluated in the page: the preview's
// confirmation hooks and the values the tests leave there to read back.

export interface PreviewHooks {
  askConfirm(
    message: string,
    options?: { title?: string; confirmLabel?: string; cancelLabel?: string; danger?: boolean },
  ): Promise<boolean>;
  confirm(request: { kind: string; path?: string; before?: string; after?: string }): Promise<boolean>;
  offerUpdate(manifest: Record<string, string>): void;
}

export interface ShownNotification {
  title: string;
  body?: string;
}

export interface TestWindow {
  pelmoraPreview: PreviewHooks;
  answers: [string, boolean][];
  approved: boolean;
  shownNotifications: ShownNotification[];
  Notification: unknown;
}
