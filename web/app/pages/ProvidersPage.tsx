// The Providers page: working copies of the model providers, their connection test, and the
// default model.
import { useEffect, useRef, useState } from "react";
import type { ProviderConfig } from "../../storage/config";
import { messages } from "../../texts/index";
import { fetchModelIds } from "../../provider/providerClient";
import {
  modelOptions,
  normalizeModelRef,
  providerDisplayName,
  setProviderEnabled,
} from "../../provider/providerModels";

import { errorMessage } from "../../backend/errors";
import { HoldButton } from "../layout/HoldButton";
import { Icon } from "../layout/icons";
import { useApp, useAppController } from "../state";
import { Dropdown } from "../workspace/Dropdown";
import { Switch } from "../workspace/Switch";
import {
  configWithoutProvider,
  configWithProvider,
  initialDrafts,
  initiallyOpen,
  isDirty,
  newDraft,
  providerCardView,
  syncDrafts,
  type ProviderDraft,
} from "./providerDrafts";
import { FormError } from "./FormError";
import { PageHead } from "./PageHead";
import "./pages.css";

const t = messages.providers;

// The working copies of the providers: they follow the saved settings, open and close, and are
// added, enabled and removed (an enabled switch or a removal of a saved provider is saved at once).
function useProviderDrafts() {
  const app = useApp();
  const saved = app.config.providers;
  const [drafts, setDrafts] = useState(() => initialDrafts(saved));
  const [open, setOpen] = useState(() => initiallyOpen(saved));
  const [error, setError] = useState("");
  const previous = useRef(saved);
  useEffect(() => {
    if (previous.current === saved) return;
    setDrafts((list) => syncDrafts(list, previous.current, saved));
    previous.current = saved;
  }, [saved]);

  const update = (id: string, working: ProviderConfig) =>
    setDrafts((list) => list.map((d) => (d.working.id === id ? { ...d, working } : d)));
  const add = () => {
    const draft = newDraft(drafts, saved);
    setDrafts([...drafts, draft]);
    setOpen(new Set([...open, draft.working.id]));
  };
  const toggleOpen = (id: string) => {
    const next = new Set(open);
    if (!next.delete(id)) next.add(id);
    setOpen(next);
  };
  const setEnabled = async (draft: ProviderDraft, on: boolean) => {
    const id = draft.working.id;
    setDrafts((list) =>
      list.map((d) => (d.working.id === id ? { ...d, working: setProviderEnabled([d.working], id, on)[0] } : d)),
    );
    if (!draft.saved) return;
    try {
      await app.saveConfig({ ...app.config, providers: setProviderEnabled(app.config.providers, id, on) });
    } catch (err) {
      setError(errorMessage(err));
    }
  };
  const remove = async (draft: ProviderDraft) => {
    const id = draft.working.id;
    try {
      if (draft.saved) await app.saveConfig(configWithoutProvider(app.config, id));
      setDrafts((list) => list.filter((d) => d.working.id !== id));
    } catch (err) {
      setError(errorMessage(err));
    }
  };

  return { drafts, open, error, setError, update, add, toggleOpen, setEnabled, remove };
}

export function ProvidersPage() {
  const app = useApp();
  const { drafts, open, error, setError, update, add, toggleOpen, setEnabled, remove } = useProviderDrafts();
  return (
    <div className="page manage-page">
      <PageHead icon="plug" title={t.title} action={t.add} onAction={add} intro={t.intro} />
      <p className="warning">{t.keyWarning}</p>
      <FormError error={error} />
      {drafts.map((draft, position) => (
        <ProviderCard
          key={draft.working.id}
          draft={draft}
          position={position}
          open={open.has(draft.working.id)}
          onToggleOpen={() => toggleOpen(draft.working.id)}
          onEdit={(working) => update(draft.working.id, working)}
          onEnabled={(on) => void setEnabled(draft, on)}
          onRemove={() => void remove(draft)}
        />
      ))}
      <h2>{t.defaultModel}</h2>
      <p className="hint">{t.defaultModelHint}</p>
      <div className="card-row">
        <Dropdown
          icon="spark"
          value={normalizeModelRef(app.config.defaultModel, app.models)}
          options={[
            { value: "", label: messages.common.none },
            ...modelOptions(app.models, app.config, app.config.defaultModel),
          ]}
          searchable={app.models.length > 6}
          onChange={(v) =>
            void app.saveConfig({ ...app.config, defaultModel: v }).catch((err) => setError(errorMessage(err)))
          }
        />
        <button
          type="button"
          className="icon-button"
          title={messages.common.reload}
          aria-label={messages.common.reload}
          disabled={app.modelsLoading}
          onClick={() => void app.refreshModels()}
        >
          {app.modelsLoading ? <span className="spinner" /> : <Icon name="refresh" size={16} />}
        </button>
      </div>
    </div>
  );
}

// The connection test: the provider's model list asked for once, its count or its error.
function useConnectionTest(p: ProviderConfig) {
  const backend = useAppController().services.backend;
  const [result, setResult] = useState<{ text: string; ok: boolean } | null>(null);
  const [testing, setTesting] = useState(false);
  const test = async () => {
    setTesting(true);
    setResult(null);
    try {
      const ids = await fetchModelIds(backend, p);
      setResult({ text: t.testOk(ids.length), ok: true });
    } catch (err) {
      setResult({ text: errorMessage(err), ok: false });
    } finally {
      setTesting(false);
    }
  };
  return { result, testing, test };
}

// Saving one provider into the settings; an edit after a save clears its mark.
function useProviderSave(p: ProviderConfig, onEdit: (working: ProviderConfig) => void) {
  const app = useApp();
  const [saved, setSaved] = useState(false);
  const [saveError, setSaveError] = useState("");
  const edit = (next: ProviderConfig) => {
    setSaved(false);
    onEdit(next);
  };
  const save = async () => {
    try {
      await app.saveConfig(configWithProvider(app.config, p));
      setSaveError("");
      setSaved(true);
    } catch (err) {
      setSaveError(errorMessage(err));
    }
  };
  return { saved, saveError, edit, save };
}

function ProviderCard({
  draft,
  position,
  open,
  onToggleOpen,
  onEdit,
  onEnabled,
  onRemove,
}: {
  draft: ProviderDraft;
  position: number;
  open: boolean;
  onToggleOpen: () => void;
  onEdit: (working: ProviderConfig) => void;
  onEnabled: (on: boolean) => void;
  onRemove: () => void;
}) {
  const app = useApp();
  const [showKey, setShowKey] = useState(false);
  const p = draft.working;
  const name = providerDisplayName(p, position);
  const view = providerCardView(draft, app.providerErrors, app.models);
  const listingError = app.providerErrors[p.id];
  const { result, testing, test } = useConnectionTest(p);
  const { saved, saveError, edit, save } = useProviderSave(p, onEdit);

  return (
    <div className={open ? "card static open" : "card static"}>
      <div className="card-row">
        <button type="button" className="card-toggle grow" aria-expanded={open} onClick={onToggleOpen}>
          <Icon name="chevron" size={14} className="collapse-chevron" />
          <span className={`status-dot status-${view.dot}`} />
          <span className="card-titles">
            <strong>{name}</strong>
            <span className="mono muted">{p.baseUrl.trim() || t.notConfigured}</span>
          </span>
        </button>
        {view.text && <span className={view.error ? "error-text" : "muted"}>{view.text}</span>}
        <Switch
          checked={p.disabled !== true}
          label={t.toggle(name)}
          title={p.disabled ? t.enable : t.disable}
          onChange={onEnabled}
        />
      </div>
      {open && (
        <div className="card-body form">
          <label className="field">
            <span>{t.name}</span>
            <input
              value={p.name}
              placeholder={t.namePlaceholder}
              onChange={(e) => edit({ ...p, name: e.target.value })}
            />
          </label>
          <label className="field">
            <span>{t.baseUrl}</span>
            <input
              value={p.baseUrl}
              spellCheck={false}
              placeholder={t.baseUrlPlaceholder}
              onChange={(e) => edit({ ...p, baseUrl: e.target.value })}
            />
          </label>
          <label className="field">
            <span>{t.apiKey}</span>
            <span className="card-row">
              <input
                className="mono grow"
                type={showKey ? "text" : "password"}
                autoComplete="off"
                value={p.apiKey}
                placeholder={t.apiKeyPlaceholder}
                onChange={(e) => edit({ ...p, apiKey: e.target.value })}
              />
              <button type="button" className="small" onClick={() => setShowKey(!showKey)}>
                {showKey ? t.hide : t.show}
              </button>
            </span>
          </label>
          {listingError !== undefined && <p className="error">{listingError}</p>}
          <FormError error={saveError} />
          {result && <p className={result.ok ? "success" : "error"}>{result.text}</p>}
          <div className="actions">
            <button type="button" className="primary" disabled={!isDirty(draft)} onClick={() => void save()}>
              {saved && !isDirty(draft) ? messages.common.saved : messages.common.save}
            </button>
            <button type="button" disabled={testing || p.baseUrl.trim() === ""} onClick={() => void test()}>
              {testing && <span className="spinner" />} {t.test}
            </button>
            <HoldButton label={t.remove} title={messages.common.hold(t.remove)} onHold={onRemove}>
              <Icon name="trash" size={14} />
            </HoldButton>
          </div>
        </div>
      )}
    </div>
  );
}
