// The settings screen (view "settings"): the head with the file actions and the problems of
// config.json, the tab bar, and the sections of the chosen tab (all of them in the "all" view).
import { useState } from "react";
import { featureFlags, type AppConfig } from "../../storage/config";

import { errorMessage } from "../../backend/errors";
import { messages } from "../../texts/index";
import { Icon, PageTitle, type IconName } from "../layout/icons";
import { useApp, useAppController } from "../state";
import { ParamsEditor } from "../workspace/ParamsEditor";
import { ErrorBanner, InfoBanner, Section, SwitchRow, useFollowed, useLoaded } from "./controls";
import { AgentSection, AppearanceSection, NotificationsSection } from "./GeneralSections";
import {
  effectiveTab,
  FEATURE_ORDER,
  sectionShown,
  settingsTabs,
  withFeature,
  withModelParams,
  withSystemPrompt,
  type SettingsTab,
} from "./settingsForm";
import { TelegramTab } from "./TelegramTab";
import { UpdateSettingsSection } from "./UpdateSection";
import "./settings.css";

const texts = messages.settings;

const TAB_LOOK: Record<SettingsTab, { icon: IconName; label: string }> = {
  general: { icon: "sliders", label: texts.tabs.general },
  features: { icon: "layers", label: texts.features },
  prompt: { icon: "pencil", label: texts.tabs.prompt },
  params: { icon: "spark", label: texts.tabs.params },
  telegram: { icon: "telegram", label: messages.telegram.section },
};

function PromptSection({ config, save }: { config: AppConfig; save: (next: AppConfig) => Promise<boolean> }) {
  const stored = config.systemPrompt ?? "";
  const [text, setText] = useFollowed(stored);
  const [saved, setSaved] = useState(false);
  return (
    <Section title={texts.globalPrompt} intro={texts.globalPromptIntro}>
      <textarea
        className="settings-textarea"
        rows={6}
        aria-label={texts.globalPrompt}
        placeholder={texts.globalPromptPlaceholder}
        value={text}
        onChange={(e) => {
          // Only an edit takes "Salvato" away: the stored text coming back trimmed does not.
          setText(e.target.value);
          setSaved(false);
        }}
      />
      <div className="settings-actions">
        <button
          type="button"
          className="primary"
          onClick={() =>
            void save(withSystemPrompt(config, text)).then((ok) => {
              if (ok) setSaved(true);
            })
          }
        >
          {saved ? messages.common.saved : messages.common.save}
        </button>
      </div>
    </Section>
  );
}

function FeaturesSection({ config, save }: { config: AppConfig; save: (next: AppConfig) => Promise<boolean> }) {
  const flags = featureFlags(config);
  return (
    <Section title={texts.features} intro={texts.featuresIntro}>
      {FEATURE_ORDER.map((key) => (
        <SwitchRow
          key={key}
          strong
          label={texts.featureList[key].label}
          hint={texts.featureList[key].hint}
          checked={flags[key]}
          onChange={(on) => void save(withFeature(config, key, on))}
        />
      ))}
    </Section>
  );
}

export function SettingsPage() {
  const { config, configErrors, desktop, saveConfig, reloadConfig } = useApp();
  const backend = useAppController().services.backend;
  const [selected, setSelected] = useState<SettingsTab | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [reloading, setReloading] = useState(false);
  const dataDir = useLoaded(backend, (b) => b.dataDir(), "");

  const current = effectiveTab(selected, config);
  const shown = (tab: SettingsTab) => sectionShown(tab, current);

  // True when saved; a failure shows its text as the notice.
  const save = async (next: AppConfig): Promise<boolean> => {
    try {
      await saveConfig(next);
      return true;
    } catch (err) {
      setNotice(errorMessage(err));
      return false;
    }
  };

  const act = (action: () => Promise<void>) => () =>
    void action().catch((err: unknown) => setNotice(errorMessage(err)));

  const reload = async () => {
    setReloading(true);
    try {
      await reloadConfig();
      setNotice(texts.reloaded);
    } catch (err) {
      setNotice(errorMessage(err));
    } finally {
      setReloading(false);
    }
  };

  return (
    <div className="page settings-page">
      <div className="settings-head">
        <PageTitle icon="gear" title={texts.title} />
        <div className="settings-head-actions">
          {desktop && (
            <>
              <button type="button" onClick={act(() => backend.openConfig())}>
                <Icon name="file" size={16} /> {texts.openConfig}
              </button>
              <button type="button" title={dataDir || undefined} onClick={act(() => backend.openDataDir())}>
                <Icon name="folder" size={16} /> {texts.openData}
              </button>
            </>
          )}
          <button type="button" title={texts.reloadHint} disabled={reloading} onClick={() => void reload()}>
            <Icon name="refresh" size={16} className={reloading ? "settings-spinning" : undefined} /> {texts.reloadFile}
          </button>
        </div>
      </div>

      {notice !== null && configErrors.length === 0 && (
        <InfoBanner onClose={() => setNotice(null)}>{notice}</InfoBanner>
      )}
      {configErrors.length > 0 && (
        <ErrorBanner title={texts.configErrors}>
          <ul>
            {configErrors.map((message, i) => (
              <li key={i}>{message}</li>
            ))}
          </ul>
        </ErrorBanner>
      )}

      <div className="settings-tabs" role="tablist" aria-label={texts.tabs.label}>
        <button
          type="button"
          role="tab"
          aria-selected={current === null}
          className={current === null ? "active" : undefined}
          onClick={() => setSelected(null)}
        >
          <Icon name="gear" size={16} /> {texts.title}
        </button>
        {settingsTabs(config).map((tab) => (
          <button
            key={tab}
            type="button"
            role="tab"
            aria-selected={current === tab}
            className={current === tab ? "active" : undefined}
            onClick={() => setSelected(tab)}
          >
            <Icon name={TAB_LOOK[tab].icon} size={16} /> {TAB_LOOK[tab].label}
          </button>
        ))}
      </div>

      {shown("general") && (
        <>
          <AppearanceSection config={config} save={save} />
          <NotificationsSection config={config} save={save} />
          <AgentSection config={config} save={save} />
          <UpdateSettingsSection save={save} />
        </>
      )}
      {shown("features") && <FeaturesSection config={config} save={save} />}
      {shown("prompt") && <PromptSection config={config} save={save} />}
      {shown("params") && featureFlags(config).params && (
        <Section title={texts.params} intro={texts.paramsIntro}>
          <ParamsEditor
            value={config.modelParams}
            fallback={undefined}
            resetHint={messages.params.resetGlobalHint}
            onChange={(params) => void save(withModelParams(config, params))}
          />
        </Section>
      )}
      {shown("telegram") && <TelegramTab />}
    </div>
  );
}
