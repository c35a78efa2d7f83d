// The general tab: appearance (accent and skin swatches), notifications and the agent's limits.
import { ACCENT_IDS, AccentThemes, SKIN_IDS, type AccentTheme } from "../../storage/accents";
import { featureFlags, type AppConfig } from "../../storage/config";
import { messages } from "../../texts/index";
import { Icon } from "../layout/icons";
import { playSound } from "../layout/notify";
import { NumberField, Section, SwitchRow, Warning } from "./controls";
import {
  commitContextWindow,
  commitLimit,
  contextWindowText,
  limitText,
  LIMIT_MAX,
  LIMIT_MIN,
  selectedAccent,
  selectedSkin,
  switchOn,
  withAccent,
  withSwitch,
  type LimitKey,
} from "./settingsForm";

const texts = messages.settings;

type Save = (next: AppConfig) => Promise<boolean>;

function themeOf(id: string): AccentTheme {
  return AccentThemes.find((t) => t.id === id)!;
}

function Swatch({ id, selected, onPick }: { id: string; selected: boolean; onPick: () => void }) {
  const theme = themeOf(id);
  const name = texts.accents[id as keyof typeof texts.accents] ?? id;
  return (
    <button
      type="button"
      role="radio"
      aria-checked={selected}
      className={selected ? "settings-swatch selected" : "settings-swatch"}
      onClick={onPick}
      title={name}
    >
      <span className="settings-swatch-sample" aria-hidden="true">
        {(["light", "dark"] as const).map((mode) => {
          const surface = theme.surfaces?.[mode];
          return (
            <span
              key={mode}
              className="settings-swatch-half"
              style={{ background: surface?.bg ?? (mode === "light" ? "#f4f4f7" : "#18181b") }}
            >
              {surface && (
                <span
                  className="settings-swatch-window"
                  style={{ background: surface.panel, borderColor: surface.border }}
                >
                  <span style={{ background: surface.sidebar }} />
                  <span style={{ color: surface.text }}>Aa</span>
                </span>
              )}
              <span className="settings-swatch-dot" style={{ background: theme[mode].gradient }} />
            </span>
          );
        })}
        {selected && (
          <span className="settings-swatch-check">
            <Icon name="check" size={14} />
          </span>
        )}
      </span>
      <span className="settings-swatch-name">{name}</span>
    </button>
  );
}

export function AppearanceSection({ config, save }: { config: AppConfig; save: Save }) {
  const accent = selectedAccent(config);
  const skin = selectedSkin(config);
  const pick = (id: string) => void save(withAccent(config, id));
  return (
    <Section title={texts.appearance} intro={texts.appearanceIntro}>
      <div role="radiogroup" aria-label={texts.appearance}>
        <h3 className="settings-subtitle">{texts.colorsTitle}</h3>
        <div className="settings-swatches">
          {ACCENT_IDS.map((id) => (
            <Swatch key={id} id={id} selected={accent === id} onPick={() => pick(id)} />
          ))}
        </div>
        <h3 className="settings-subtitle">{texts.skinsTitle}</h3>
        <p className="settings-hint">{texts.skinsIntro}</p>
        <div className="settings-swatches">
          {SKIN_IDS.map((id) => (
            <Swatch key={id} id={id} selected={skin === id} onPick={() => pick(id)} />
          ))}
        </div>
      </div>
    </Section>
  );
}

export function NotificationsSection({ config, save }: { config: AppConfig; save: Save }) {
  return (
    <Section title={texts.notifications}>
      <SwitchRow
        label={texts.notifications}
        hint={texts.notificationsHint}
        checked={switchOn(config, "notifications")}
        onChange={(on) => void save(withSwitch(config, "notifications", on))}
      />
      <SwitchRow
        label={texts.sounds}
        hint={texts.soundsHint}
        checked={switchOn(config, "sounds")}
        onChange={(on) =>
          void save(withSwitch(config, "sounds", on)).then((saved) => {
            if (saved && on) playSound("done");
          })
        }
      />
    </Section>
  );
}

function LimitField({
  config,
  save,
  limit,
  label,
  hint,
}: {
  config: AppConfig;
  save: Save;
  limit: LimitKey;
  label: string;
  hint: string;
}) {
  return (
    <NumberField
      label={label}
      hint={hint}
      value={limitText(config, limit)}
      min={LIMIT_MIN}
      max={LIMIT_MAX}
      step={1}
      commit={(text) => {
        const next = commitLimit(config, limit, text);
        if (next) void save(next);
        return next !== null;
      }}
    />
  );
}

export function AgentSection({ config, save }: { config: AppConfig; save: Save }) {
  const memory = featureFlags(config).memory;
  return (
    <Section title={texts.agent} intro={texts.agentIntro}>
      <SwitchRow
        label={texts.allowCommands}
        hint={texts.allowCommandsHint}
        checked={switchOn(config, "allowCommands")}
        onChange={(on) => void save(withSwitch(config, "allowCommands", on))}
      />
      {switchOn(config, "allowCommands") && <Warning>{texts.commandsWarning}</Warning>}
      <SwitchRow
        label={texts.autoApproveDefault}
        hint={texts.autoApproveDefaultHint}
        checked={switchOn(config, "autoApproveDefault")}
        onChange={(on) => void save(withSwitch(config, "autoApproveDefault", on))}
      />
      {switchOn(config, "autoApproveDefault") && <Warning>{texts.autoApproveWarning}</Warning>}
      {memory && (
        <>
          <SwitchRow
            label={texts.memoryDefault}
            hint={texts.memoryDefaultHint}
            checked={switchOn(config, "memoryDefault")}
            onChange={(on) => void save(withSwitch(config, "memoryDefault", on))}
          />
          <SwitchRow
            label={texts.memoryConfirm}
            hint={texts.memoryConfirmHint}
            checked={switchOn(config, "memoryConfirm")}
            onChange={(on) => void save(withSwitch(config, "memoryConfirm", on))}
          />
        </>
      )}
      <NumberField
        label={texts.contextWindow}
        hint={texts.contextWindowHint}
        value={contextWindowText(config)}
        min={1000}
        step={1000}
        commit={(text) => {
          const next = commitContextWindow(config, text);
          if (next) void save(next);
          return next !== null;
        }}
      />
      <LimitField config={config} save={save} limit="maxSteps" label={texts.maxSteps} hint={texts.maxStepsHint} />
      <LimitField
        config={config}
        save={save}
        limit="maxLoopTurns"
        label={texts.maxLoopTurns}
        hint={texts.maxLoopTurnsHint}
      />
    </Section>
  );
}
