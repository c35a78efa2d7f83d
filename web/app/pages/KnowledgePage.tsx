// The Knowledge page: the bases and the documents of the one selected.
import { useEffect, useState } from "react";
import {
  createKnowledgeBase,
  deleteKnowledgeBase,
  knowledgeDir,
  removeKnowledgeFile,
  renameKnowledgeBase,
} from "../../storage/knowledge";
import { messages } from "../../texts/index";
import type { KnowledgeBase } from "../../storage/records";
import { knowledgeFileTypes, prepareKnowledgeDocument } from "../../tools/knowledge";

import { errorMessage } from "../../backend/errors";
import { HoldButton } from "../layout/HoldButton";
import { Icon } from "../layout/icons";
import { Marked } from "../Marked";
import { useApp, useAppController } from "../state";
import { FileDrop } from "../workspace/FileDrop";
import { formatBytes, formatDateTime } from "../workspace/format";
import { FormError } from "./FormError";
import { PageHead } from "./PageHead";
import {
  documentOf,
  filesByName,
  nextKnowledgeName,
  processKnowledgeFiles,
  renameTarget,
  selectedBase,
} from "./knowledgeActions";
import "./pages.css";

const t = messages.knowledge;

export function KnowledgePage() {
  const app = useApp();
  const backend = useAppController().services.backend;
  const [chosen, setChosen] = useState<string | undefined>();
  const [error, setError] = useState("");
  const base = selectedBase(app.knowledge, chosen);

  const create = async () => {
    try {
      const made = await createKnowledgeBase(backend, nextKnowledgeName(app.knowledge));
      await app.reloadKnowledge();
      setChosen(made.id);
      setError("");
    } catch (err) {
      setError(errorMessage(err));
    }
  };

  return (
    <div className="page manage-page two-panes">
      <section className="list-pane">
        <PageHead icon="book" title={t.title} action={t.new} onAction={() => void create()} intro={t.intro} />
        <FormError error={error} />
        {app.knowledge.length === 0 && <p className="empty">{t.empty}</p>}
        {app.knowledge.map((k) => (
          <button
            type="button"
            key={k.id}
            className={k.id === base?.id ? "card selected" : "card"}
            onClick={() => setChosen(k.id)}
          >
            <strong>{k.name}</strong>
            <span className="summary">{t.fileCount(k.files.length)}</span>
          </button>
        ))}
      </section>
      <section className="form-pane">{base && <BaseEditor key={base.id} base={base} />}</section>
    </div>
  );
}

function BaseEditor({ base }: { base: KnowledgeBase }) {
  const app = useApp();
  const services = useAppController().services;
  const backend = services.backend;
  const [name, setName] = useState(base.name);
  const [processing, setProcessing] = useState<string | null>(null);
  const [errors, setErrors] = useState<string[]>([]);
  useEffect(() => setName(base.name), [base.name]);

  const fail = (err: unknown) => setErrors((list) => [...list, errorMessage(err)]);
  const rename = async () => {
    const target = renameTarget(base.name, name);
    if (target === null) return setName(base.name);
    try {
      await renameKnowledgeBase(backend, base.id, target);
      await app.reloadKnowledge();
    } catch (err) {
      setName(base.name);
      fail(err);
    }
  };
  const add = async (files: File[]) => {
    const lines = await processKnowledgeFiles(backend, base.id, files.map(documentOf), prepareKnowledgeDocument, (n) =>
      setProcessing(n),
    );
    setProcessing(null);
    setErrors((list) => [...list, ...lines]);
    // The index reads the new documents now and stores their search terms, so the first
    // question to the base does not tokenise them.
    void services.knowledge?.open(backend, base.id).catch(() => undefined);
    await app.reloadKnowledge().catch(fail);
  };
  const removeFile = async (fileId: string) => {
    try {
      await removeKnowledgeFile(backend, base.id, fileId);
      await app.reloadKnowledge();
    } catch (err) {
      fail(err);
    }
  };
  const removeBase = async () => {
    try {
      await deleteKnowledgeBase(backend, base.id);
      await app.reloadKnowledge();
    } catch (err) {
      fail(err);
    }
  };

  const files = filesByName(base.files);
  return (
    <div className="form">
      <label className="field">
        <span>{t.name}</span>
        <input
          value={name}
          onChange={(e) => setName(e.target.value)}
          onBlur={() => void rename()}
          onKeyDown={(e) => {
            if (e.key === "Enter") e.currentTarget.blur();
          }}
        />
      </label>
      <FileDrop
        accept={knowledgeFileTypes.join(",")}
        disabled={processing !== null}
        note={t.supported}
        onFiles={(list) => void add(list)}
      />
      {processing !== null && (
        <p className="info" role="status">
          <span className="spinner" /> {t.processing(processing)}
        </p>
      )}
      {errors.map((line, i) => (
        <p key={i} className="error">
          {line}
        </p>
      ))}
      {files.length === 0 && <p className="empty">{t.noFiles}</p>}
      <ul className="rows">
        {files.map((f) => (
          <li key={f.id} className="row">
            <Icon name="file" size={16} />
            <span className="row-name">
              <Marked text={f.name} />
            </span>
            <span className="muted">{formatBytes(f.size)}</span>
            <span className="muted">{t.chunks(f.chunkCount)}</span>
            <span className="muted">{formatDateTime(f.addedAt)}</span>
            <HoldButton title={messages.common.hold(messages.common.delete)} onHold={() => void removeFile(f.id)}>
              <Icon name="trash" size={14} />
            </HoldButton>
          </li>
        ))}
      </ul>
      <div className="actions">
        {app.desktop && (
          <button type="button" onClick={() => void backend.openDataDir(`${knowledgeDir(base.id)}/files`).catch(fail)}>
            <Icon name="folder" size={16} /> {t.openFolder}
          </button>
        )}
        <HoldButton label={t.deleteBase} title={messages.common.hold(t.deleteBase)} onHold={() => void removeBase()}>
          <Icon name="trash" size={14} />
        </HoldButton>
      </div>
    </div>
  );
}
