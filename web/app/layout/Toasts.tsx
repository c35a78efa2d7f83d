// The notices at the bottom of the window.
import { useSyncExternalStore } from "react";
import { messages } from "../../texts/index";
import { Icon } from "./icons";
import { closeToast, currentToasts, subscribeToasts } from "./toastQueue";

export function Toasts() {
  const toasts = useSyncExternalStore(subscribeToasts, currentToasts);
  if (toasts.length === 0) return null;
  return (
    <div className="toasts" role="status" aria-live="polite">
      {toasts.map((toast) => (
        <div key={toast.id} className={`toast toast-${toast.kind}`}>
          <span>{toast.text}</span>
          <button
            className="icon-button"
            title={messages.common.close}
            aria-label={messages.common.close}
            onClick={() => closeToast(toast.id)}
          >
            <Icon name="x" size={14} />
          </button>
        </div>
      ))}
    </div>
  );
}
