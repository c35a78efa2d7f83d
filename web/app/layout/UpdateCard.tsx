// The offer of a new version at the top of the main area: version, notes, and "Aggiorna",
// which downloads, checks and hands over the installer with a progress bar. The download's
// state lives in the card; an error keeps the offer so that "Aggiorna" can be pressed again.
import { useState } from "react";
import { messages } from "../../texts/index";
import { MarkdownView } from "../markdown";
import { useAppController, useAppSelector } from "../state";
import { failureText, installProgress, installUpdate, type UpdateManifest } from "../updater";
import { Icon } from "./icons";

export interface UpdateOfferProps {
  manifest: UpdateManifest;
  /** A chat or task run is in progress: installing would end it. */
  busy: boolean;
  onDismiss: () => void;
  /** Downloads and starts the installer; rejects with the text to show. */
  install: (manifest: UpdateManifest, onProgress: (fraction: number) => void) => Promise<void>;
}

/** The card itself, apart from the state it is wired to. */
export function UpdateOffer({ manifest, busy, onDismiss, install }: UpdateOfferProps) {
  const texts = messages.update;
  const [progress, setProgress] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);

  const start = async () => {
    setError(null);
    setProgress(0);
    try {
      await install(manifest, setProgress);
      // On success the program ends; the bar stays at its last text meanwhile.
    } catch (err) {
      setProgress(null);
      setError(failureText(err));
    }
  };

  const shown = progress === null ? null : installProgress(progress);
  return (
    <section className="update-card" aria-label={texts.title}>
      <div className="update-card-head">
        <span className="update-card-mark">
          <Icon name="spark" size={18} />
        </span>
        <div className="update-card-text">
          <div>
            <strong>{texts.title}</strong> <span className="update-card-version">v{manifest.version}</span>
          </div>
          <div className="update-card-subtitle">{texts.subtitle}</div>
        </div>
        {shown === null && (
          <div className="update-card-buttons">
            <button type="button" onClick={onDismiss}>
              {texts.later}
            </button>
            <button
              type="button"
              className="primary"
              disabled={busy}
              title={busy ? texts.waitRunning : undefined}
              onClick={() => void start()}
            >
              {texts.install}
            </button>
          </div>
        )}
      </div>
      {shown !== null && (
        <div className="update-card-progress">
          <div
            className="update-card-bar"
            role="progressbar"
            aria-label={texts.downloading}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={shown.value}
          >
            <span style={{ width: `${shown.value}%` }} />
          </div>
          <span className="update-card-progress-text">{shown.text}</span>
        </div>
      )}
      {error !== null && (
        <p className="update-card-error" role="alert">
          {error}
        </p>
      )}
      {manifest.notes.trim() !== "" && (
        <details className="update-card-notes">
          <summary>{texts.notes}</summary>
          <MarkdownView text={manifest.notes} compact />
        </details>
      )}
    </section>
  );
}

/** The card as the frame shows it while the state holds an offer. */
export function UpdateCard() {
  // Only what the card draws: any other change of state leaves it (and its parents) alone.
  const update = useAppSelector((data) => data.update);
  const busy = useAppSelector((data) => data.running.size > 0 || data.runningTasks.size > 0);
  const controller = useAppController();
  const { backend } = controller.services;
  if (!update) return null;
  return (
    <UpdateOffer
      // A new offer starts with a fresh card (no leftover error or progress).
      key={update.version}
      manifest={update}
      busy={busy}
      onDismiss={controller.actions.dismissUpdate}
      install={(manifest, onProgress) => installUpdate(backend, manifest, onProgress)}
    />
  );
}
