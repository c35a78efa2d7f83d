// The banners over the messages: no usable provider (with the way to its settings), or a
// provider whose models could not be read, with retry and ignore.
import { messages } from "../../texts/index";
import { Icon } from "../layout/icons";
import { useAppController, useAppSelector } from "../state/AppProvider";

const t = messages.chat;

export function ProviderBanners({ onOpenProviders }: { onOpenProviders: () => void }) {
  const actions = useAppController().actions;
  const config = useAppSelector((d) => d.config);
  const alerts = useAppSelector((d) => d.providerAlerts);
  const retrying = useAppSelector((d) => d.retryingProviders);
  const modelsLoading = useAppSelector((d) => d.modelsLoading);
  const usable = config.providers.filter((p) => p.baseUrl.trim() !== "" && p.disabled !== true);
  if (usable.length === 0) {
    const configured = config.providers.some((p) => p.baseUrl.trim() !== "");
    return (
      <div className="chat-banner warning" role="status">
        {configured ? t.allProvidersOff : t.notConfigured}{" "}
        <button className="link" onClick={onOpenProviders}>
          {t.goToSettings}
        </button>
      </div>
    );
  }
  return (
    <>
      {alerts.map((alert) => {
        const checking = retrying.has(alert.id) || modelsLoading;
        return (
          <div key={alert.id} className="chat-banner error" role="alert">
            {usable.length > 1 && <strong>{alert.name}: </strong>}
            {alert.message}
            <button disabled={checking} onClick={() => void actions.retryProvider(alert.id)}>
              <Icon name="refresh" size={13} className={checking ? "spin" : undefined} />{" "}
              {checking ? t.retrying : t.retryModels}
            </button>
            <button title={t.ignoreProviderHint} onClick={() => actions.ignoreProvider(alert.id)}>
              {t.ignoreProvider}
            </button>
          </div>
        );
      })}
    </>
  );
}
