// The pills of the chat header: assistant, knowledge base, work folder, Go Live, the chat's
// space and its file changes.
import { featureFlags } from "../../storage/config";
import { messages } from "../../texts/index";
import type { ChatRecord } from "../../storage/records";
import { Icon } from "../layout/icons";
import { useAppController, useAppSelector } from "../state/AppProvider";
import { Dropdown } from "../workspace/Dropdown";
import { folderName } from "../workspace/format";
import type { ChatView } from "./chatView";

const t = messages.chat;

export function HeaderPills({
  view,
  chatFolder,
  chatHasMessages,
  changesOpen,
  onToggleChanges,
  onPatch,
  setError,
}: {
  view: ChatView;
  chatFolder: string | undefined;
  chatHasMessages: boolean;
  changesOpen: boolean;
  onToggleChanges: () => void;
  onPatch: (patch: Partial<ChatRecord>) => void;
  setError: (text: string | null) => void;
}) {
  const controller = useAppController();
  const actions = controller.actions;
  const config = useAppSelector((d) => d.config);
  const assistants = useAppSelector((d) => d.assistants);
  const knowledge = useAppSelector((d) => d.knowledge);
  const folder = view.settings.workspace;
  const port = useAppSelector((d) => (folder ? d.liveServers[folder] : undefined));
  const features = featureFlags(config);
  const defaultBase = view.assistant?.knowledgeId ?? view.space?.knowledgeId;
  const run = (work: Promise<unknown>) =>
    void work.catch((err: unknown) => setError(err instanceof Error ? err.message : String(err)));
  return (
    <div className="chat-pills">
      {features.assistants && (
        <Dropdown
          variant="pill"
          icon="bot"
          active={view.assistant !== undefined}
          value={view.assistant?.id ?? ""}
          emptyLabel={t.assistantLabel}
          disabled={chatHasMessages}
          title={chatHasMessages ? t.lockedAssistant : t.assistant}
          options={[
            { value: "", label: t.noAssistant },
            ...assistants.map((a) => ({
              value: a.id,
              label: a.name,
              hint: (a.description || a.systemPrompt).slice(0, 80),
            })),
          ]}
          onChange={(id) => onPatch({ assistantId: id === "" ? undefined : id })}
        />
      )}
      {features.knowledge && (
        <Dropdown
          variant="pill"
          icon="book"
          active={view.settings.knowledgeId !== undefined}
          value={view.settings.knowledgeId ?? ""}
          emptyLabel={t.knowledgeLabel}
          disabled={view.busy}
          title={knowledge.length === 0 ? t.knowledgeEmpty : t.knowledge}
          options={[
            { value: "", label: t.noKnowledge },
            ...knowledge.map((k) => ({
              value: k.id,
              label: k.name,
              hint: [
                k.files.length === 1 ? "1 file" : `${k.files.length} file`,
                ...(k.id === defaultBase ? [t.knowledgeFromAssistant] : []),
              ].join(" · "),
            })),
          ]}
          onChange={(id) => onPatch({ knowledgeId: id })}
        />
      )}
      <span className="pill-group">
        <button
          className={`pill${folder ? " active" : ""}`}
          title={folder ?? t.chooseFolder}
          disabled={view.busy}
          onClick={() =>
            run(
              controller.services.backend.pickFolder(t.chooseFolder).then((picked) => {
                if (picked) onPatch({ workspace: picked });
              }),
            )
          }
        >
          <Icon name="folder" size={14} />{" "}
          <span className="pill-name">{folder ? folderName(folder) : t.projectLabel}</span>
        </button>
        {chatFolder && (
          <button
            className="icon-button"
            title={t.removeFolder}
            aria-label={t.removeFolder}
            onClick={() => onPatch({ workspace: undefined })}
          >
            <Icon name="x" size={12} />
          </button>
        )}
      </span>
      {features.goLive && folder && (
        <span className="pill-group">
          {port !== undefined ? (
            <>
              <button
                className="pill active"
                title={t.liveOpen(`http://127.0.0.1:${port}/`)}
                onClick={() => run(controller.services.backend.openUrl(`http://127.0.0.1:${port}/`))}
              >
                <Icon name="broadcast" size={14} /> <span className="pill-text">{t.livePort(port)}</span>
              </button>
              <button
                className="icon-button"
                title={t.liveStop}
                aria-label={t.liveStop}
                onClick={() => run(actions.stopLive(folder))}
              >
                <Icon name="stop" size={12} />
              </button>
            </>
          ) : (
            <button className="pill" title={t.goLiveHint} onClick={() => run(actions.goLive(folder))}>
              <Icon name="broadcast" size={14} /> <span className="pill-text">{t.goLive}</span>
            </button>
          )}
        </span>
      )}
      {view.space && (
        <button className="pill" title={messages.spaces.settings} onClick={() => actions.openSpace(view.space!.id)}>
          <Icon name="layers" size={14} /> <span className="pill-name">{view.space.name}</span>
        </button>
      )}
      {view.undoCount > 0 && (
        <button
          className={`pill${changesOpen ? " active" : ""}`}
          title={t.changes(view.undoCount)}
          aria-expanded={changesOpen}
          onClick={onToggleChanges}
        >
          <Icon name="file" size={14} /> <span className="pill-text">{t.changes(view.undoCount)}</span>
        </button>
      )}
    </div>
  );
}
