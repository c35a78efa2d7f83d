// The settings section "Aggiornamenti": installed version, a manual check and the switch for
// the check at start.
import { useState } from "react";
import type { AppConfig } from "../../storage/config";

import { errorMessage } from "../../backend/errors";
import { messages } from "../../texts/index";
import { Icon } from "../layout/icons";
import { useApp, useAppController } from "../state";
import { checkResultText, updatesConfigured } from "../updater";
import { Section, SwitchRow, useLoaded } from "./controls";
import { switchOn, withSwitch } from "./settingsForm";

type CheckLine = { kind: "ok" | "error"; text: string } | null;

export function UpdateSettingsSection({ save }: { save: (next: AppConfig) => void }) {
  const { desktop, config, checkForUpdate } = useApp();
  const texts = messages.update;
  const backend = useAppController().services.backend;
  const version = useLoaded<typeof backend, string | null>(backend, (b) => b.appVersion(), null);
  const [checking, setChecking] = useState(false);
  const [line, setLine] = useState<CheckLine>(null);

  if (!desktop) {
    return (
      <Section title={texts.section}>
        <p className="settings-hint">{texts.desktopOnly}</p>
      </Section>
    );
  }
  if (!updatesConfigured()) {
    return (
      <Section title={texts.section}>
        {version && <p>{texts.version(version)}</p>}
        <p className="settings-hint">{texts.notConfigured}</p>
      </Section>
    );
  }

  const check = async () => {
    setChecking(true);
    setLine(null);
    try {
      setLine({ kind: "ok", text: checkResultText(await checkForUpdate()) });
    } catch (err) {
      setLine({ kind: "error", text: errorMessage(err) });
    } finally {
      setChecking(false);
    }
  };

  return (
    <Section title={texts.section}>
      <div className="settings-update-row">
        {version && <span>{texts.version(version)}</span>}
        {line && <span className={line.kind === "error" ? "settings-error-text" : "settings-hint"}>{line.text}</span>}
        <button type="button" className="settings-button" disabled={checking} onClick={() => void check()}>
          <Icon name="refresh" size={16} className={checking ? "settings-spinning" : undefined} />
          {checking ? texts.checking : texts.checkNow}
        </button>
      </div>
      <SwitchRow
        label={texts.auto}
        hint={texts.autoHint}
        checked={switchOn(config, "autoUpdate")}
        onChange={(on) => save(withSwitch(config, "autoUpdate", on))}
      />
    </Section>
  );
}
