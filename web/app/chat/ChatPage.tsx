// The chat view: header with title and setting pills, provider banners, the message list and
// the composer. The page's state lives here; what it does lives in pageRun.ts and
// composerSend.ts, and the turn itself in the orchestration.
import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from "react";
import type { AgentsFile } from "../../backend/types";
import { featureFlags } from "../../storage/config";
import { saveChat } from "../../storage/chats";
import { messages } from "../../texts/index";
import type { Attachment, ChatRecord, ImageRef } from "../../storage/records";
import { loadCustomCommands, type CustomCommand } from "../../chat/customCommands";
import { prepareImage, saveImage, type PreparedImage } from "../../tools/images";
import { hasUsableProvider } from "../../provider/providerModels";
import { commandRegistry } from "../../tools/shellTool";
import { runSlashCommand } from "../../chat/slashCommands";
import { askConfirm } from "../layout/dialogs";
import { Icon } from "../layout/icons";
import { notifyUser } from "../layout/notify";
import { rewindTurn, undoTurnAction, type RewindHost } from "../../chat/undoActions";
import { useApp, useAppController } from "../state/AppProvider";
import { Dropdown } from "../workspace/Dropdown";
import { folderName } from "../workspace/format";
import { addFiles, PreparingFiles, type PendingFile, type PlatformFile } from "./attachments";
import { chatTitle, chatView, patchedChat } from "./chatView";
import { Composer, type SidePanel } from "./Composer";
import { ChangesPanel } from "./ChangesPanel";
import { chatPageState, usePending } from "./chatPageState";
import { activeToken, composerMenu } from "./composerMenu";
import { readMentions, sendFromComposer } from "./composerSend";
import { followsAfterScroll, MessageList, type MessageListActions } from "./MessageList";
import { compactChatNow, compactNow, sendBlocker, sendChatTurn, type PageRunHost, type SendRequest } from "./pageRun";
import { undoMemoryAction } from "./turnBoxes";
import "./chat.css";
import "./turnBoxes.css";

const t = messages.chat;

export function ChatPage() {
  const app = useApp();
  const controller = useAppController();
  // Open questions and proposals outlive the page: a run may ask while another view shows.
  const { pendingQuestion, pendingProposal, resumedLoops } = chatPageState(controller);
  const approvals = controller.runs.approvals;
  const backend = controller.services.backend;
  const chat = app.current;
  const features = featureFlags(app.config);

  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [changesOpen, setChangesOpen] = useState(false);
  const [summaryShown, setSummaryShown] = useState(false);
  const [phase, setPhaseState] = useState<{ chatId: string; text: string } | null>(null);
  const [compacting, setCompacting] = useState(false);
  const [agents, setAgents] = useState<AgentsFile[]>([]);
  const [sidePanel, setSidePanel] = useState<SidePanel>(null);
  const [text, setTextState] = useState("");
  const [caret, setCaret] = useState(0);
  const [menuHidden, setMenuHidden] = useState(false);
  const [folderFiles, setFolderFiles] = useState<string[] | undefined>(undefined);
  const [commands, setCommands] = useState<CustomCommand[]>([]);
  const [pendingFiles, setPendingFiles] = useState<PendingFile[]>([]);
  const [pendingImages, setPendingImages] = useState<PreparedImage[]>([]);
  const [, setApprovalTick] = useState(0);
  const question = usePending(pendingQuestion);
  const proposal = usePending(pendingProposal);
  const field = useRef<HTMLTextAreaElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const lastScrollTop = useRef(0);

  // Worked out again only when the chat or the application state changes, never per keystroke.
  const view = useMemo(() => chatView(chat, app, compacting), [chat, app, compacting]);
  const workFolder = view.settings.workspace;
  const usable = hasUsableProvider(app.config);

  // Live values for the callbacks of runs that outlast a render.
  const preparing = useRef(new PreparingFiles());
  const live = useRef({ app, chat, pendingFiles, pendingImages });
  live.current = { app, chat, pendingFiles, pendingImages };

  const setText = useCallback((next: string, at?: number) => {
    setTextState(next);
    setMenuHidden(false);
    setCaret(at ?? next.length);
    if (at !== undefined) requestAnimationFrame(() => field.current?.setSelectionRange(at, at));
  }, []);

  // A change of chat: lines cleared, panels and editors closed, following on, focus in the field.
  useEffect(() => {
    setError(null);
    setInfo(null);
    setEditing(null);
    setChangesOpen(false);
    setRenaming(null);
    setSidePanel(null);
    following.current = true;
    field.current?.focus();
  }, [chat.id]);

  // A change of work folder: custom commands and AGENTS.md files again, the file list dropped.
  useEffect(() => {
    let liveEffect = true;
    setFolderFiles(undefined);
    loadCustomCommands(backend, workFolder).then(
      (c) => liveEffect && setCommands(c),
      () => undefined,
    );
    if (workFolder)
      backend.findAgentsMd(workFolder).then(
        (f) => liveEffect && setAgents(f),
        () => liveEffect && setAgents([]),
      );
    else setAgents([]);
    return () => {
      liveEffect = false;
    };
  }, [backend, workFolder]);

  const token = activeToken(text, caret, menuHidden);
  useEffect(() => {
    if (token?.kind !== "@" || !workFolder || folderFiles !== undefined) return;
    setFolderFiles([]);
    backend.list(workFolder, "", true).then(
      (entries) => setFolderFiles(entries.filter((e) => !e.isDir).map((e) => e.path)),
      () => undefined,
    );
  }, [token?.kind, workFolder, folderFiles, backend]);
  const menu = composerMenu(token, { features: app.config.features, workFolder, folderFiles, commands });

  const patchChat = useCallback(
    (patch: Partial<ChatRecord>) => {
      const next = patchedChat(live.current.app.current, patch);
      app.setCurrent(next);
      if (next.messages.length > 0) {
        void saveChat(backend, approvals.apply(next))
          .then(() => app.reloadChats())
          .catch((err: unknown) => setError(String(err instanceof Error ? err.message : err)));
      }
    },
    [app, backend],
  );

  const host: PageRunHost = useMemo(
    () => ({
      backend,
      services: controller.services,
      data: () => controller.store.get(),
      runs: controller.runs,
      stop: app.stop,
      updateChat: app.updateChat,
      saveChat: (c) => saveChat(backend, c),
      reloadChats: app.reloadChats,
      notify: (title, body) => void notifyUser(title, body, "done", backend),
      showError: setError,
      showInfo: setInfo,
      setPhase: (chatId, value) => setPhaseState(value === null ? null : { chatId, text: value }),
      setAgents,
      setCompacting,
      followOn: () => {
        following.current = true;
      },
      confirm: app.confirm,
      approveAlways: (chatId) => {
        approvals.set(chatId, "auto");
        setApprovalTick((n) => n + 1);
      },
      askUser: (chatId, q, signal) => {
        void notifyUser(messages.notify.questionTitle, q.question, "attention", backend);
        return pendingQuestion.open(chatId, signal);
      },
      propose: (chatId, _run, signal) => {
        void notifyUser(messages.multi.proposalTitle, messages.multi.proposalBody, "attention", backend);
        return pendingProposal.open(chatId, signal);
      },
      noteLive: app.noteLive,
      resumeLoop: controller.resumeLoop,
    }),
    [app, backend, controller],
  );

  const send = useCallback((request: SendRequest) => sendChatTurn(host, request), [host]);

  const rewindHost: RewindHost = {
    backend,
    chat: () => live.current.app.current,
    isRunning: (id) => controller.store.get().running.has(id),
    updateChat: app.updateChat,
    saveChat: (c) => saveChat(backend, c),
    askConfirm: (message, options) => askConfirm(message, options),
    showError: setError,
    showInfo: setInfo,
    sendBlocker: (c) => sendBlocker(c, controller.store.get()),
    readMentions: (paths) =>
      readMentions({ backend, saveImage: (id, image) => saveImage(backend, id, image) }, chat.id, workFolder, paths),
    closeEditor: () => setEditing(null),
    sendChatTurn: (c: ChatRecord, body: string, attachments: Attachment[], images: ImageRef[]) =>
      send({ chat: c, text: body, attachments, images }),
  };

  // A loop left running (by start-up or before a reload) goes on once per chat.
  useEffect(() => {
    if (chat.loop?.status !== "running" || view.running || !view.resolved || resumedLoops.has(chat.id)) return;
    resumedLoops.add(chat.id);
    controller.takeLoopResume(chat.id);
    void send({ chat, text: "", resume: true });
  }, [chat, view.running, view.resolved, controller, send]);

  const approvalAuto = approvals.has(chat.id) ? approvals.modeOf(chat.id) === "auto" : chat.approval === "auto";
  const setApproval = (auto: boolean) => {
    approvals.set(chat.id, auto ? "auto" : "ask");
    setApprovalTick((n) => n + 1);
    if (!view.running) patchChat({ approval: auto ? "auto" : undefined });
  };

  const slashHost = () => ({
    config: app.config,
    commands,
    models: app.models,
    autoApprove: approvalAuto,
    memory: chat.memory !== false,
    multi: chat.multi === true,
    newChat: () => app.newChat(),
    setMode: (mode: "plan" | "build") => patchChat({ mode: mode === "plan" ? "plan" : undefined }),
    compact: async () => (await compactChatNow(host, live.current.app.current)).outcome,
    setModel: (ref: string) => patchChat({ model: ref }),
    setAutoApprove: setApproval,
    setMemory: (on: boolean) => patchChat({ memory: on ? undefined : false }),
    setMulti: (on: boolean) => patchChat({ multi: on ? true : undefined }),
    info: setInfo,
    error: setError,
  });

  const composerSend = () => {
    void sendFromComposer({
      text,
      pendingFiles,
      pendingImages,
      chat,
      busy: view.busy,
      workFolder,
      questionPending: pendingQuestion.isFor(chat.id),
      answerQuestion: (answer) => pendingQuestion.answer(chat.id, answer),
      followOn: () => (following.current = true),
      setText: (value) => setText(value),
      showError: setError,
      showInfo: setInfo,
      runSlash: (value) => runSlashCommand(value, slashHost()),
      sendBlocker: () => sendBlocker(live.current.app.current, controller.store.get()),
      attachmentsSettled: async () => {
        await preparing.current.settled();
        return { files: live.current.pendingFiles, images: live.current.pendingImages };
      },
      clearPending: () => {
        for (const image of live.current.pendingImages) URL.revokeObjectURL(image.preview);
        setPendingFiles([]);
        setPendingImages([]);
      },
      backend,
      saveImage: (id, image) => saveImage(backend, id, image),
      sendChatTurn: (c, body, attachments, images) => send({ chat: c, text: body, attachments, images }),
    }).catch((err: unknown) => setError(err instanceof Error ? err.message : String(err)));
  };

  const attach = (files: PlatformFile[]) => {
    preparing.current.track(
      addFiles(
        {
          pendingFiles: () => live.current.pendingFiles.length,
          pendingImages: () => live.current.pendingImages.length,
          addFile: (file) => {
            live.current.pendingFiles = [...live.current.pendingFiles, file];
            setPendingFiles(live.current.pendingFiles);
          },
          addImage: (image) => {
            live.current.pendingImages = [...live.current.pendingImages, image];
            setPendingImages(live.current.pendingImages);
          },
          error: setError,
          prepareImage: (file, name) => prepareImage(file, name),
        },
        files,
      ),
    );
  };

  // One object for the whole life of the page: the rows stay memoised, the calls read live values.
  const listLive = useRef({ chatId: chat.id, rewindHost, app });
  listLive.current = { chatId: chat.id, rewindHost, app };
  const listActions = useMemo<MessageListActions>(
    () => ({
      stopTool: () => commandRegistry.stopAll(),
      answerQuestion: (answer) => pendingQuestion.answer(listLive.current.chatId, answer),
      answerProposal: (accept) => pendingProposal.answer(listLive.current.chatId, accept),
      stopChat: () => listLive.current.app.stop(listLive.current.chatId),
      edit: setEditing,
      rewind: (messageId, body) => void rewindTurn(listLive.current.rewindHost, messageId, body),
      undoTurn: (turnId) => void undoTurnAction(listLive.current.rewindHost, turnId),
      undoMemory: (turnId) => void undoMemoryAction(listLive.current.rewindHost, turnId),
      openChanges: () => setChangesOpen(true),
      openMemory: () => listLive.current.app.setView("memory"),
      toggleSummary: () => setSummaryShown((shown) => !shown),
    }),
    [],
  );

  const title = chatTitle(chat, view.assistant, t.untitled);
  const last = chat.messages.at(-1);
  const questionHere = question?.chatId === chat.id;
  const proposalHere = proposal?.chatId === chat.id;
  const store = backend;

  const commitRename = () => {
    if (renaming !== null && renaming.trim() !== "" && renaming.trim() !== chat.title)
      void app.renameChat(chat.id, renaming);
    setRenaming(null);
  };

  return (
    <div className="chat-page">
      <header className="chat-header">
        {renaming !== null ? (
          <input
            className="title-input"
            autoFocus
            value={renaming}
            onFocus={(e) => e.currentTarget.select()}
            onChange={(e) => setRenaming(e.target.value)}
            onBlur={commitRename}
            onKeyDown={(e) => {
              if (e.key === "Enter") commitRename();
              else if (e.key === "Escape") setRenaming(null);
            }}
          />
        ) : chat.messages.length > 0 && !view.busy ? (
          <button className="chat-title-button" title={t.renameTitle} onClick={() => setRenaming(title)}>
            {title}
          </button>
        ) : (
          <h1 className="chat-title-text">{title}</h1>
        )}
        <HeaderPills
          view={view}
          chatFolder={chat.workspace}
          changesOpen={changesOpen}
          onToggleChanges={() => setChangesOpen(!changesOpen)}
          onPatch={patchChat}
          setError={setError}
          chatHasMessages={chat.messages.length > 0}
        />
      </header>
      <Banners onOpenProviders={() => app.setView("providers")} />
      <div className="chat-main">
        <div
          className="message-list"
          ref={list}
          onScroll={(e) => {
            following.current = followsAfterScroll(e.currentTarget, following.current, lastScrollTop);
          }}
        >
          {chat.messages.length === 0 ? (
            <EmptyChat
              assistantName={view.assistant?.name}
              description={view.assistant?.description}
              onPick={(prompt) => {
                setText(prompt);
                field.current?.focus();
              }}
            />
          ) : (
            <MessageList
              chat={chat}
              busy={view.busy}
              running={view.running}
              details={features.details}
              summaryIndex={view.summaryIndex}
              summaryShown={summaryShown}
              toolResults={view.toolResults}
              turnOfAnswer={view.turnOfAnswer}
              editing={editing}
              questionHere={questionHere}
              proposalHere={proposalHere}
              waiting={
                view.busy && last?.role === "user"
                  ? compacting
                    ? t.compacting
                    : phase?.chatId === chat.id
                      ? phase.text
                      : t.waiting
                  : undefined
              }
              store={store}
              actions={listActions}
              scroller={list}
              following={following}
            />
          )}
        </div>
        {changesOpen && (
          <ChangesPanel
            chat={chat}
            busy={view.busy}
            onUndo={(turnId) => void undoTurnAction(rewindHost, turnId)}
            onClose={() => setChangesOpen(false)}
          />
        )}
      </div>
      <Composer
        chat={chat}
        config={app.config}
        models={app.models}
        modelRef={view.ref}
        modelResolves={view.resolved !== undefined}
        usable={usable}
        busy={view.busy}
        running={view.running}
        compacting={compacting}
        mode={view.mode}
        approvalAuto={approvalAuto}
        usage={view.usage}
        contextWindow={view.contextWindow}
        agentsFiles={agents.map((a) => a.path)}
        error={error}
        info={info}
        onDismissInfo={() => setInfo(null)}
        questionPending={questionHere}
        text={text}
        setText={setText}
        caret={caret}
        setCaret={setCaret}
        fieldRef={field as RefObject<HTMLTextAreaElement | null>}
        menu={menu}
        onHideMenu={() => setMenuHidden(true)}
        pendingFiles={pendingFiles}
        pendingImages={pendingImages}
        removeFile={(i) => setPendingFiles(pendingFiles.filter((_, j) => j !== i))}
        removeImage={(i) => {
          URL.revokeObjectURL(pendingImages[i].preview);
          setPendingImages(pendingImages.filter((_, j) => j !== i));
        }}
        addFiles={attach}
        sidePanel={sidePanel}
        setSidePanel={setSidePanel}
        send={composerSend}
        stop={() => app.stop(chat.id)}
        compact={() => void compactNow(host, chat)}
        patch={patchChat}
        setApproval={setApproval}
        resumeLoop={() => void send({ chat, text: "", resume: true })}
      />
    </div>
  );
}

function EmptyChat({
  assistantName,
  description,
  onPick,
}: {
  assistantName?: string;
  description?: string;
  onPick: (prompt: string) => void;
}) {
  return (
    <div className="chat-empty-state">
      <img src="/icon.png" alt="" width={48} height={48} />
      <h2>{assistantName ?? t.emptyTitle}</h2>
      <p className="muted">{description ?? t.emptyHint}</p>
      <div className="suggestions">
        {t.suggestions.map((s) => (
          <button key={s.title} className="suggestion" onClick={() => onPick(s.prompt)}>
            <strong>{s.title}</strong>
            <span>{s.prompt}</span>
          </button>
        ))}
      </div>
    </div>
  );
}

function Banners({ onOpenProviders }: { onOpenProviders: () => void }) {
  const app = useApp();
  const usable = app.config.providers.filter((p) => p.baseUrl.trim() !== "" && p.disabled !== true);
  if (usable.length === 0) {
    const configured = app.config.providers.some((p) => p.baseUrl.trim() !== "");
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
      {app.providerAlerts.map((alert) => {
        const checking = app.retryingProviders.has(alert.id) || app.modelsLoading;
        return (
          <div key={alert.id} className="chat-banner error" role="alert">
            {usable.length > 1 && <strong>{alert.name}: </strong>}
            {alert.message}
            <button disabled={checking} onClick={() => void app.retryProvider(alert.id)}>
              <Icon name="refresh" size={13} className={checking ? "spin" : undefined} />{" "}
              {checking ? t.retrying : t.retryModels}
            </button>
            <button title={t.ignoreProviderHint} onClick={() => app.ignoreProvider(alert.id)}>
              {t.ignoreProvider}
            </button>
          </div>
        );
      })}
    </>
  );
}

function HeaderPills({
  view,
  chatFolder,
  chatHasMessages,
  changesOpen,
  onToggleChanges,
  onPatch,
  setError,
}: {
  view: ReturnType<typeof chatView>;
  chatFolder: string | undefined;
  chatHasMessages: boolean;
  changesOpen: boolean;
  onToggleChanges: () => void;
  onPatch: (patch: Partial<ChatRecord>) => void;
  setError: (text: string | null) => void;
}) {
  const app = useApp();
  const controller = useAppController();
  const features = featureFlags(app.config);
  const folder = view.settings.workspace;
  const port = folder ? app.liveServers[folder] : undefined;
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
            ...app.assistants.map((a) => ({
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
          title={app.knowledge.length === 0 ? t.knowledgeEmpty : t.knowledge}
          options={[
            { value: "", label: t.noKnowledge },
            ...app.knowledge.map((k) => ({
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
          <Icon name="folder" size={14} /> {folder ? folderName(folder) : t.projectLabel}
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
                <Icon name="broadcast" size={14} /> {t.livePort(port)}
              </button>
              <button
                className="icon-button"
                title={t.liveStop}
                aria-label={t.liveStop}
                onClick={() => run(app.stopLive(folder))}
              >
                <Icon name="stop" size={12} />
              </button>
            </>
          ) : (
            <button className="pill" title={t.goLiveHint} onClick={() => run(app.goLive(folder))}>
              <Icon name="broadcast" size={14} /> {t.goLive}
            </button>
          )}
        </span>
      )}
      {view.space && (
        <button className="pill" title={messages.spaces.settings} onClick={() => app.openSpace(view.space!.id)}>
          <Icon name="layers" size={14} /> {view.space.name}
        </button>
      )}
      {view.undoCount > 0 && (
        <button className={`pill${changesOpen ? " active" : ""}`} aria-expanded={changesOpen} onClick={onToggleChanges}>
          <Icon name="file" size={14} /> {t.changes(view.undoCount)}
        </button>
      )}
    </div>
  );
}
