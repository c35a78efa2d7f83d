// The frame of the interface and the services every screen uses.
export { AppShell } from "./AppShell";
export { isSidebarShortcut } from "./shortcuts";
export { askConfirm, type DialogOptions } from "./dialogs";
export { HoldButton, HOLD_MS } from "./HoldButton";
export { Icon, ICON_NAMES, PageTitle, type IconName } from "./icons";
export { notifyUser, playSound, setNotificationsEnabled, setSoundsEnabled, type SoundName } from "./notify";
export { PAGES } from "./pages";
export { CHAT_DRAG_TYPE } from "./Sidebar";
export { showToast, type ToastKind } from "./toastQueue";
