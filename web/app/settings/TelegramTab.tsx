// The Telegram tab of the settings: connect a bot by its token, pair a phone with the code or
// its QR code, keep the PC awake while paired, verify the connection, unpair, remove the bot.
import { useEffect, useId, useMemo, useState } from "react";

import { errorMessage } from "../../backend/errors";
import { messages } from "../../texts/index";
import { askConfirm } from "../layout/dialogs";
import { HoldButton } from "../layout/HoldButton";
import { Icon } from "../layout/icons";
import { useApp, useAppController } from "../state";
import type { BotStatus } from "../state/types";
import { ErrorBanner, InfoBanner, Section, SwitchRow, Warning } from "./controls";
import { qrDrawing } from "./qrCode";
import {
  BOTFATHER_URL,
  connectToken,
  EXPIRY_REFRESH_MS,
  expiryText,
  keepAwakeOn,
  pairedUser,
  QR_SIZE,
  removeBot,
  showVerified,
  telegramTabView,
  verifyConnection,
  withKeepAwake,
  type VerifyState,
} from "./telegramSettings";

const texts = messages.telegram;

export function QrCode({ text, size = QR_SIZE }: { text: string; size?: number }) {
  const drawing = useMemo(() => qrDrawing(text), [text]);
  return (
    <svg
      className="settings-qr"
      width={size}
      height={size}
      viewBox={`0 0 ${drawing.viewSize} ${drawing.viewSize}`}
      shapeRendering="crispEdges"
      role="img"
      aria-label={text}
    >
      <rect width={drawing.viewSize} height={drawing.viewSize} fill="#ffffff" />
      <path d={drawing.path} fill="#000000" />
    </svg>
  );
}

function useNow(intervalMs: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(timer);
  }, [intervalMs]);
  return now;
}

function PairingPanel({
  status,
  onNewCode,
  openUrl,
}: {
  status: Extract<BotStatus, { state: "pairing" }>;
  onNewCode: () => void;
  openUrl: (url: string) => void;
}) {
  const now = useNow(EXPIRY_REFRESH_MS);
  return (
    <div className="settings-pairing">
      <QrCode text={status.link} />
      <div className="settings-pairing-text">
        <p>{texts.waiting(status.bot)}</p>
        <p className="settings-hint">{texts.scan}</p>
        <button type="button" className="settings-link" onClick={() => openUrl(status.link)}>
          {status.link}
        </button>
        <code className="settings-code">/start {status.code}</code>
        <p className="settings-hint">{expiryText(status.expiresAt, now)}</p>
        <button type="button" onClick={onNewCode}>
          <Icon name="refresh" size={16} /> {texts.newCode}
        </button>
      </div>
    </div>
  );
}

function StatusLine({
  status,
  onNewCode,
  openUrl,
}: {
  status: BotStatus;
  onNewCode: () => void;
  openUrl: (url: string) => void;
}) {
  switch (status.state) {
    case "off":
      return null;
    case "starting":
      return <p className="settings-hint">{texts.starting}</p>;
    case "error":
      return <ErrorBanner>{status.message}</ErrorBanner>;
    case "pairing":
      return <PairingPanel status={status} onNewCode={onNewCode} openUrl={openUrl} />;
    case "paired":
      return (
        <p className="settings-paired">
          <span className="settings-dot" aria-hidden="true" />
          {texts.pairedTo(status.user, status.bot)}
        </p>
      );
  }
}

function TokenSetup({ openUrl }: { openUrl: (url: string) => void }) {
  const { saveConfig } = useApp();
  const controller = useAppController();
  const id = useId();
  const [token, setToken] = useState("");
  const [shown, setShown] = useState(false);
  const [connecting, setConnecting] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const connect = async () => {
    if (connecting || token.trim() === "") return;
    setConnecting(true);
    setError(null);
    const failure = await connectToken(token, { config: () => controller.store.get().config, saveConfig });
    setConnecting(false);
    if (failure === null) setToken("");
    else setError(failure);
  };

  return (
    <>
      <ol className="settings-steps">
        {texts.steps.map((step) => (
          <li key={step}>{step}</li>
        ))}
      </ol>
      <button type="button" className="settings-botfather" onClick={() => openUrl(BOTFATHER_URL)}>
        <Icon name="telegram" size={16} /> {texts.botFather}
      </button>
      <div className="settings-field">
        <label htmlFor={id} className="settings-label">
          {texts.token}
        </label>
        <div className="settings-token-row">
          <input
            id={id}
            className="settings-token"
            type={shown ? "text" : "password"}
            placeholder={texts.tokenPlaceholder}
            autoComplete="off"
            spellCheck={false}
            value={token}
            onChange={(e) => setToken(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void connect();
            }}
          />
          <button type="button" onClick={() => setShown(!shown)}>
            {shown ? messages.providers.hide : messages.providers.show}
          </button>
          <button
            type="button"
            className="primary"
            disabled={connecting || token.trim() === ""}
            onClick={() => void connect()}
          >
            {texts.connect}
          </button>
        </div>
        {error && <div className="settings-error-text">{error}</div>}
      </div>
    </>
  );
}

export function TelegramTab() {
  const app = useApp();
  const { config, telegram: status, telegramNotice, desktop, saveConfig } = app;
  const controller = useAppController();
  const [verify, setVerify] = useState<VerifyState>("idle");
  // The failure of the tab's own saves (keep-awake, unpair, removal).
  const [failure, setFailure] = useState<string | null>(null);
  const attempt = (action: () => Promise<void>) => {
    setFailure(null);
    action().catch((err: unknown) => setFailure(errorMessage(err)));
  };
  const view = telegramTabView(config, status, desktop);
  const openUrl = (url: string) => void controller.services.backend.openUrl(url).catch(() => undefined);

  const runVerify = async () => {
    setVerify("checking");
    setVerify(await verifyConnection(app.telegramReconnect));
  };

  const unpair = async () => {
    const ok = await askConfirm(texts.confirmUnpair(pairedUser(config, status)), {
      danger: true,
      confirmLabel: texts.unpairYes,
    });
    if (ok) attempt(app.telegramUnpair);
  };

  const remove = () =>
    attempt(() =>
      removeBot({
        config: () => controller.store.get().config,
        status: () => controller.store.get().telegram,
        unpair: app.telegramUnpair,
        saveConfig,
      }),
    );

  return (
    <Section title={texts.section} intro={texts.intro}>
      {view.featureOff && <Warning>{texts.off}</Warning>}
      {view.browserNote && <p className="settings-hint">{texts.browserOnly}</p>}
      {telegramNotice && (
        <InfoBanner linkClose onClose={app.clearTelegramNotice}>
          {telegramNotice}
        </InfoBanner>
      )}
      {view.setup ? (
        <TokenSetup openUrl={openUrl} />
      ) : (
        <>
          {view.status && <StatusLine status={view.status} onNewCode={app.telegramNewCode} openUrl={openUrl} />}
          {view.keepAwake && (
            <SwitchRow
              label={texts.keepAwake}
              hint={texts.keepAwakeHint}
              checked={keepAwakeOn(config)}
              onChange={(on) => attempt(() => saveConfig(withKeepAwake(config, on)))}
            />
          )}
          <p className="settings-hint">{texts.risk}</p>
          {showVerified(verify, status) && <p className="settings-ok-text">{texts.verified}</p>}
          {failure && <p className="settings-error-text">{failure}</p>}
          <div className="settings-actions">
            {view.verify && (
              <button
                type="button"
                title={texts.verifyHint}
                disabled={verify === "checking"}
                onClick={() => void runVerify()}
              >
                <Icon name="refresh" size={16} className={verify === "checking" ? "settings-spinning" : undefined} />
                {verify === "checking" ? texts.verifying : texts.verify}
              </button>
            )}
            {view.unpair && (
              <button type="button" className="danger-outline" onClick={() => void unpair()}>
                {texts.unpair}
              </button>
            )}
            {view.remove && (
              <HoldButton
                className="danger-outline"
                title={messages.common.hold(texts.removeBot)}
                label={texts.removeBot}
                onHold={remove}
              >
                <Icon name="trash" size={16} />
              </HoldButton>
            )}
          </div>
        </>
      )}
    </Section>
  );
}
