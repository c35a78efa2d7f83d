// The messages of the shown chat, drawn only where the list is scrolled to: each row is
// measured as it appears, the per-turn data (memory boxes, undo counts) is worked out once per
// change of the chat, not once per message, and a turn's summary only when its row is drawn. Rows are memoised, so a
// keystroke in the composer draws nothing here and a streamed piece redraws only the rows
// whose own data changed. A chat just opened draws its last message first and the rows above
// it in later tasks (useOpeningRows.ts).
import { memo, useLayoutEffect, useMemo, useRef, type RefObject } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { laterTurnCount } from "../../chat/turnRecords";
import { byTurn, formatDuration, hasSummaryContent, turnSummaries, type TurnSummary } from "../../chat/turnSummary";
import { messages as texts } from "../../texts/index";
import type { ChatMessage, ChatRecord, MemoryChange, ToolMessage, UserMessage } from "../../storage/records";
import type { ImageStore } from "../../tools/images";
import type { MultiAgentRun } from "../../engine/multiAgent";
import { MarkdownView } from "../markdown";
import { MemoryBox } from "./MemoryBox";
import { MessageView, WaitingRow } from "./MessageView";
import { multiPrompt, turnCutShort } from "./messageDisplay";
import { messageMaps, rowKeys, type Lookup, type RowKeys } from "./messageMaps";
import { TurnSummaryBox } from "./TurnSummaryBox";
import { useOpeningRows } from "./useOpeningRows";

const t = texts.chat;

/** What the rows do; the object stays the same across renders and reads live values. */
export interface MessageListActions {
  stopTool(): void;
  answerQuestion(text: string): void;
  answerProposal(accept: boolean): void;
  stopChat(): void;
  edit(messageId: string | null): void;
  rewind(messageId: string, text: string): void;
  undoTurn(turnId: string): void;
  undoMemory(turnId: string): void;
  openChanges(): void;
  openMemory(): void;
  toggleSummary(): void;
}

export interface MessageListProps {
  chat: ChatRecord;
  busy: boolean;
  running: boolean;
  details: boolean;
  summaryIndex: number;
  summaryShown: boolean;
  toolResults: Lookup<string, ToolMessage>;
  /** Last assistant message of each turn → the turn's user message. */
  turnOfAnswer: Lookup<string, string>;
  editing: string | null;
  questionHere: boolean;
  proposalHere: boolean;
  /** The waiting row's text, shown in the answer's place; none when no answer is awaited. */
  waiting: string | undefined;
  store: ImageStore | undefined;
  actions: MessageListActions;
  /** The scrolling element and whether it sticks to its bottom. */
  scroller: RefObject<HTMLDivElement | null>;
  following: RefObject<boolean>;
}

/** Rough height of a row before it is measured. */
const ESTIMATED_ROW = 120;

export const MessageList = memo(function MessageList(props: MessageListProps) {
  const { chat, scroller, following } = props;
  const list = chat.messages;
  const { changes, snapshots, memoryChanges } = chat;
  const summaries = useMemo(
    () => turnSummaries({ ...chat, messages: list, changes, memoryChanges }),
    [list, changes, memoryChanges],
  );
  const memory = useMemo(() => byTurn(memoryChanges), [memoryChanges]);
  // Undo records per turn: its file changes, plus one for a complete snapshot.
  const undoable = useMemo(() => {
    const counts = new Map<string, number>();
    for (const change of changes ?? []) counts.set(change.turnId, (counts.get(change.turnId) ?? 0) + 1);
    const snapshotted = new Set((snapshots ?? []).filter((s) => s.complete).map((s) => s.turnId));
    for (const turnId of snapshotted) counts.set(turnId, (counts.get(turnId) ?? 0) + 1);
    return counts;
  }, [changes, snapshots]);
  const { users, lastAnswerId } = messageMaps(list);
  // One key function while the ids stay: a new one makes the virtualiser lay out every row.
  const keptKeys = useRef<RowKeys | undefined>(undefined);
  const keys = rowKeys(list, keptKeys.current);
  useLayoutEffect(() => void (keptKeys.current = keys), [keys]);

  const virtualizer = useVirtualizer({
    count: list.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ESTIMATED_ROW,
    getItemKey: keys.key,
    overscan: 4,
    // A list appears when a chat is opened (or gets its first message), and it opens at its
    // bottom: the rows there are the first drawn, not those at the top and then the bottom.
    initialOffset: () => list.length * ESTIMATED_ROW,
    // Before the list is measured (and where nothing measures it), a window's worth of rows.
    initialRect: { width: 800, height: 900 },
    // When earlier rows come in above the shown ones (a long chat's whole record taking the
    // place of its last messages), the rows in view stay where they are: the list does not
    // jump to rows of the estimate's place and draw them for nothing.
    anchorTo: "end",
  });

  // While following, the bottom is kept by hand; moving the offset for rows measured above
  // the view would read as the user scrolling up. Otherwise only a row whose top lies above
  // the view moves it: rows measured in or below it (the first rows drawn after a scroll to
  // the top of a long chat) must not push the view away from them.
  virtualizer.shouldAdjustScrollPositionOnItemSizeChange = (item, _delta, instance) =>
    !following.current && item.start < (instance.scrollOffset ?? 0);

  // New messages, rows measured, a new phase of the waiting row: to the bottom while following.
  const total = virtualizer.getTotalSize();
  const opening = useOpeningRows(chat.id, list);
  const items = virtualizer.getVirtualItems();
  opening.shown(items.map((item) => item.index));
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
  }, [list, total, props.waiting, scroller, following]);

  return (
    <>
      <div className="message-rows" style={{ height: total }}>
        {items.map((item) => {
          const i = item.index;
          // Not drawn yet: the row keeps its estimated place until its task comes.
          if (i < opening.from) return null;
          const message = list[i];
          const isLast = i === list.length - 1;
          const turnId = props.turnOfAnswer.get(message.id);
          const closed = turnId !== undefined && !(isLast && props.busy);
          const turnUser = turnId ? users.get(turnId) : undefined;
          const multi = message.role === "assistant" && message.multi !== undefined;
          return (
            <div
              key={item.key}
              className="message-row"
              data-index={i}
              ref={virtualizer.measureElement}
              style={{ transform: `translateY(${item.start}px)` }}
            >
              <MessageRow
                message={message}
                chatId={chat.id}
                toolResults={props.toolResults}
                busy={isLast && props.busy}
                chatBusy={props.busy}
                running={props.running}
                dimmed={props.summaryIndex >= 0 && i <= props.summaryIndex}
                details={props.details}
                turnId={closed ? turnId : undefined}
                summary={closed ? summaries.get(turnId, i) : undefined}
                memory={closed ? memory.get(turnId) : undefined}
                undoable={closed ? (undoable.get(turnId) ?? 0) > 0 : false}
                canEdit={message.role === "user" && !message.task && message.loop === undefined && !props.busy}
                editingLater={props.editing === message.id ? laterTurnCount(chat, message.id) : undefined}
                regenerate={
                  message.id === lastAnswerId && turnUser && !turnUser.task && !props.busy ? turnUser : undefined
                }
                multiPrompt={multi ? multiPrompt(list, i) : undefined}
                questionHere={props.questionHere}
                proposalHere={props.proposalHere}
                compactionSummary={i === props.summaryIndex ? chat.summary?.text : undefined}
                summaryShown={i === props.summaryIndex && props.summaryShown}
                store={props.store}
                actions={props.actions}
              />
            </div>
          );
        })}
      </div>
      {props.waiting !== undefined && (
        <div className="message assistant">
          <WaitingRow text={props.waiting} />
        </div>
      )}
      {!props.busy && props.waiting === undefined && turnCutShort(list) && (
        <div className="message assistant turn-cut">
          <div className="muted">{t.turnInterrupted}</div>
        </div>
      )}
    </>
  );
});

interface MessageRowProps {
  message: ChatMessage;
  chatId: string;
  toolResults: Lookup<string, ToolMessage>;
  busy: boolean;
  chatBusy: boolean;
  running: boolean;
  dimmed: boolean;
  details: boolean;
  turnId: string | undefined;
  summary: TurnSummary | undefined;
  memory: MemoryChange[] | undefined;
  undoable: boolean;
  canEdit: boolean;
  /** Later turns the edit would drop, while this message is being edited. */
  editingLater: number | undefined;
  regenerate: UserMessage | undefined;
  multiPrompt: string | undefined;
  questionHere: boolean;
  proposalHere: boolean;
  compactionSummary: string | undefined;
  summaryShown: boolean;
  store: ImageStore | undefined;
  actions: MessageListActions;
}

function sameJson(a: unknown, b: unknown): boolean {
  return a === b || (a !== undefined && b !== undefined && JSON.stringify(a) === JSON.stringify(b));
}

/** Rows compare their derived data by value: it is worked out afresh on every change of the chat. */
function sameRow(a: MessageRowProps, b: MessageRowProps): boolean {
  for (const key of Object.keys(a) as (keyof MessageRowProps)[]) {
    if (key === "summary" || key === "memory") {
      if (!sameJson(a[key], b[key])) return false;
    } else if (key === "toolResults") {
      if (a.toolResults !== b.toolResults && !sameToolResults(a, b)) return false;
    } else if (a[key] !== b[key]) return false;
  }
  return true;
}

/** The tool results a row shows are those of its own calls. */
function sameToolResults(a: MessageRowProps, b: MessageRowProps): boolean {
  if (a.message.role !== "assistant") return true;
  return (a.message.toolCalls ?? []).every((call) => a.toolResults.get(call.id) === b.toolResults.get(call.id));
}

const MessageRow = memo(function MessageRow(props: MessageRowProps) {
  const { message, summary, actions, turnId } = props;
  const withContent = summary !== undefined && hasSummaryContent(summary);
  const run = message.role === "assistant" ? (message.multi as MultiAgentRun | undefined) : undefined;
  const proposal = props.proposalHere && run?.status === "proposal";
  return (
    <>
      <MessageView
        message={message}
        toolResults={props.toolResults}
        busy={props.busy}
        live={props.running}
        dimmed={props.dimmed}
        details={props.details}
        hideUsage={withContent}
        duration={
          summary && !withContent && summary.duration !== undefined ? formatDuration(summary.duration) : undefined
        }
        store={props.store}
        onStopTool={actions.stopTool}
        onAnswer={props.questionHere ? actions.answerQuestion : undefined}
        multi={
          run !== undefined && props.multiPrompt !== undefined
            ? {
                prompt: props.multiPrompt,
                running: props.running,
                accept: proposal ? () => actions.answerProposal(true) : undefined,
                decline: proposal ? () => actions.answerProposal(false) : undefined,
                cancel: actions.stopChat,
              }
            : undefined
        }
        onEdit={props.canEdit ? () => actions.edit(message.id) : undefined}
        editing={
          props.editingLater !== undefined
            ? {
                laterCount: props.editingLater,
                onSubmit: (body) => actions.rewind(message.id, body),
                onCancel: () => actions.edit(null),
              }
            : undefined
        }
        onRegenerate={
          props.regenerate ? () => actions.rewind(props.regenerate!.id, props.regenerate!.content) : undefined
        }
      />
      {summary && withContent && turnId && (
        <TurnSummaryBox
          summary={summary}
          details={props.details}
          undoable={props.undoable}
          busy={props.chatBusy}
          onUndo={() => actions.undoTurn(turnId)}
          onOpenChanges={actions.openChanges}
        />
      )}
      {props.memory && props.memory.length > 0 && turnId && (
        <MemoryBox
          changes={props.memory}
          busy={props.chatBusy}
          onUndo={() => actions.undoMemory(turnId)}
          onOpen={actions.openMemory}
        />
      )}
      {props.compactionSummary !== undefined && (
        <div className="summary-divider">
          <button onClick={actions.toggleSummary}>
            {t.compactedDivider} · {props.summaryShown ? t.hideSummary : t.showSummary}
          </button>
          {props.summaryShown && <MarkdownView text={props.compactionSummary} compact />}
        </div>
      )}
    </>
  );
}, sameRow);
