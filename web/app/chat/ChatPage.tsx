// The chat view: header with title and setting pills, provider banners, the message list and
// the composer. Each concern of the page is a hook beside this file; what a turn does lives in
// pageRun.ts and composerSend.ts, and the turn itself in the one send path (web/chat/sendChat.ts).
import { useCallback, useMemo, useRef, useState } from "react";
import type { RewindHost } from "../../chat/undoActions";
import { loadCode } from "../../storage/codeLoad";
import { featureFlags } from "../../storage/config";
import { messages } from "../../texts/index";
import { hasUsableProvider } from "../../provider/providerModels";
import { useAppController, useAppSelector } from "../state/AppProvider";
import { ChatHeader } from "./ChatHeader";
import { ChangesPanel } from "./laterChangesPanel";
import { chatPageState, usePending } from "./chatPageState";
import { chatView, waitingText } from "./chatView";
import { Composer } from "./Composer";
import { ComposerDraft } from "./composerDraft";
import { EmptyChat } from "./EmptyChat";
import { MessageList } from "./laterMessageList";
import { followsAfterScroll } from "./listFollow";
import { compactNow } from "./pageRun";
import { ProviderBanners } from "./ProviderBanners";
import { rewindHostOf } from "./rewindHost";
import { useApprovalMode } from "./useApprovalMode";
import { useAttachments } from "./useAttachments";
import { useChatPanels } from "./useChatPanels";
import { useChatPatch } from "./useChatPatch";
import { useComposerSend } from "./useComposerSend";
import { useDraftKeeping } from "./useDraftKeeping";
import { useFolderContext } from "./useFolderContext";
import { useKnowledgeWarmUp } from "./useKnowledgeWarmUp";
import { useLoopResume } from "./useLoopResume";
import { useSendPathWarmUp } from "./useSendPathWarmUp";
import { usePageLines } from "./usePageLines";
import { useTurnRun } from "./useTurnRun";
import "./chat.css";
import "./turnBoxes.css";

const t = messages.chat;

/** The undo's code comes with the message rows, read after the first screen. */
async function undoTurn(host: RewindHost, turnId: string): Promise<void> {
  try {
    const { undoTurnAction } = await loadCode(() => import("../../chat/undoActions"));
    await undoTurnAction(host, turnId);
  } catch (err) {
    host.showError(err instanceof Error ? err.message : String(err));
  }
}

export function ChatPage() {
  const controller = useAppController();
  const actions = controller.actions;
  // Only what the page draws: a chat list saved or a change elsewhere in the application
  // state draws nothing here.
  const chat = useAppSelector((d) => d.current);
  const config = useAppSelector((d) => d.config);
  const models = useAppSelector((d) => d.models);
  const assistants = useAppSelector((d) => d.assistants);
  const spaces = useAppSelector((d) => d.spaces);
  const skills = useAppSelector((d) => d.skills);
  const runningChats = useAppSelector((d) => d.running);
  const data = useMemo(
    () => ({ config, models, assistants, spaces, skills, running: runningChats }),
    [config, models, assistants, spaces, skills, runningChats],
  );
  // Open questions and proposals outlive the page: a run may ask while another view shows.
  const pending = chatPageState(controller);
  const backend = controller.services.backend;
  const [draft] = useState(() => new ComposerDraft());
  useSendPathWarmUp(draft);
  const field = useRef<HTMLTextAreaElement>(null);
  const list = useRef<HTMLDivElement>(null);

  const [compacting, setCompacting] = useState(false);
  // Worked out again only when the chat or what it reads changes, never per keystroke.
  const view = useMemo(() => chatView(chat, data, compacting), [chat, data, compacting]);
  const workFolder = view.settings.workspace;
  useKnowledgeWarmUp(controller.services, featureFlags(config).knowledge ? view.settings.knowledgeId : undefined);
  const lines = usePageLines(chat.id);
  useDraftKeeping({ backend, draft, chatId: chat.id, openChat: actions.openChat, showInfo: lines.showInfo });
  const panels = useChatPanels(chat.id, field);
  const folder = useFolderContext(backend, workFolder);
  const patchChat = useChatPatch(controller, lines.showError);
  const approval = useApprovalMode(controller.runs.approvals, chat, view.running, patchChat);
  const following = panels.following;
  const followOn = useCallback(() => void (following.current = true), [following]);
  const turn = useTurnRun({
    controller,
    pending,
    showError: lines.showError,
    showInfo: lines.showInfo,
    setAgents: folder.setAgents,
    setCompacting,
    followOn,
    approveAlways: approval.approveAlways,
  });
  const { send, host } = turn;
  useLoopResume(chat, !view.running && view.resolved !== undefined, pending.resumedLoops, controller, send);
  const rewindHost = rewindHostOf({
    controller,
    chatId: chat.id,
    workFolder,
    showError: lines.showError,
    showInfo: lines.showInfo,
    closeEditor: () => panels.setEditing(null),
    send,
  });
  // What the message rows do, made where the rows are (they are read after the first screen).
  const listInputs = {
    controller,
    pending,
    chatId: chat.id,
    rewindHost,
    edit: panels.setEditing,
    openChanges: () => panels.setChangesOpen(true),
    toggleSummary: panels.toggleSummary,
  };
  const attachments = useAttachments(lines.showError);
  const composerSend = useComposerSend({
    app: { config, models, newChat: actions.newChat },
    controller,
    pending,
    chat,
    busy: view.busy,
    workFolder,
    draft,
    attachments,
    commands: folder.commands,
    approvalAuto: approval.auto,
    setApproval: approval.set,
    patchChat,
    host,
    send,
    showError: lines.showError,
    showInfo: lines.showInfo,
    followOn,
  });
  const menuInputs = useMemo(
    () => ({ backend, features: config.features, workFolder, commands: folder.commands }),
    [backend, config.features, workFolder, folder.commands],
  );
  const questionHere = usePending(pending.pendingQuestion)?.chatId === chat.id;
  const proposalHere = usePending(pending.pendingProposal)?.chatId === chat.id;

  return (
    <div className="chat-page">
      <ChatHeader
        chat={chat}
        view={view}
        changesOpen={panels.changesOpen}
        onToggleChanges={() => panels.setChangesOpen(!panels.changesOpen)}
        onRename={(title) => void actions.renameChat(chat.id, title)}
        onPatch={patchChat}
        setError={lines.showError}
      />
      <ProviderBanners onOpenProviders={() => actions.setView("providers")} />
      <div className="chat-main">
        <div
          className="message-list"
          ref={list}
          onScroll={(e) => {
            following.current = followsAfterScroll(e.currentTarget, following.current, panels.lastScrollTop);
          }}
        >
          {chat.messages.length === 0 ? (
            <EmptyChat
              assistantName={view.assistant?.name}
              description={view.assistant?.description}
              onPick={(prompt) => {
                draft.setText(prompt);
                field.current?.focus();
              }}
            />
          ) : (
            // Each chat gets a list of its own, which opens at the chat's end.
            <MessageList
              key={chat.id}
              chat={chat}
              busy={view.busy}
              running={view.running}
              details={featureFlags(config).details}
              summaryIndex={view.summaryIndex}
              summaryShown={panels.summaryShown}
              toolResults={view.toolResults}
              turnOfAnswer={view.turnOfAnswer}
              editing={panels.editing}
              questionHere={questionHere}
              proposalHere={proposalHere}
              waiting={waitingText(chat, view.busy, compacting, turn.phase, t)}
              store={backend}
              listInputs={listInputs}
              scroller={list}
              following={following}
            />
          )}
        </div>
        {panels.changesOpen && (
          <ChangesPanel
            chat={chat}
            busy={view.busy}
            onUndo={(turnId) => void undoTurn(rewindHost, turnId)}
            onClose={() => panels.setChangesOpen(false)}
          />
        )}
      </div>
      <Composer
        chat={chat}
        config={config}
        models={models}
        modelRef={view.ref}
        modelResolves={view.resolved !== undefined}
        usable={hasUsableProvider(config)}
        busy={view.busy}
        running={view.running}
        compacting={compacting}
        mode={view.mode}
        approvalAuto={approval.auto}
        usage={view.usage}
        contextWindow={view.contextWindow}
        agentsFiles={folder.agents.map((a) => a.path)}
        error={lines.error}
        info={lines.info}
        onDismissInfo={() => lines.showInfo(null)}
        questionPending={questionHere}
        draft={draft}
        fieldRef={field}
        menuInputs={menuInputs}
        attachments={attachments}
        send={composerSend}
        stop={() => actions.stop(chat.id)}
        compact={() => void compactNow(host, chat)}
        patch={patchChat}
        setApproval={approval.set}
        resumeLoop={() => void send({ chat, text: "", resume: true })}
      />
    </div>
  );
}
