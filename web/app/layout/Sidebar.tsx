// The chat list: workspaces as groups, then the free chats; rename in place, hold to delete,
// drag a chat into a workspace, and a resizable width.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { featureFlags } from "../../storage/config";
import { clampSidebarWidth, SIDEBAR_MAX_WIDTH, SIDEBAR_MIN_WIDTH } from "../../storage/layout";
import { messages } from "../../texts/index";
import type { ChatSummary, WorkspaceRecord } from "../../storage/records";
import { useAppController, useAppSelector } from "../state/AppProvider";
import type { AppActions } from "../state/types";
import { ElapsedTime } from "../chat/workMarks";
import { groupChats, inGroup } from "./chatGroups";
import { HoldButton } from "./HoldButton";
import { Icon } from "./icons";

export const DEFAULT_SIDEBAR_WIDTH = 300;
export const CHAT_DRAG_TYPE = "application/x-pelmora-chat";
const WIDTH_STEP = 16;

/** A text field that saves on Enter or when left, and cancels on Escape. */
function RenameField({ initial, onDone }: { initial: string; onDone: (text: string | null) => void }) {
  const done = useRef(false);
  const finish = (value: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(value);
  };
  return (
    <input
      className="rename-field"
      autoFocus
      defaultValue={initial}
      onFocus={(e) => e.currentTarget.select()}
      onClick={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        if (e.key === "Enter") finish(e.currentTarget.value);
        if (e.key === "Escape") finish(null);
      }}
      onBlur={(e) => finish(e.currentTarget.value)}
    />
  );
}

/** Highlight while a chat drag hovers; leaving a child element does not end it. */
function useDropTarget(moveChat: AppActions["moveChat"], spaceId: string | undefined) {
  const [over, setOver] = useState(false);
  return {
    over,
    props: {
      onDragOver: (e: React.DragEvent) => {
        if (!e.dataTransfer.types.includes(CHAT_DRAG_TYPE)) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = "move";
        setOver(true);
      },
      onDragLeave: (e: React.DragEvent) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setOver(false);
      },
      onDrop: (e: React.DragEvent) => {
        setOver(false);
        const id = e.dataTransfer.getData(CHAT_DRAG_TYPE);
        if (!id) return;
        e.preventDefault();
        void moveChat(id, spaceId);
      },
    },
  };
}

/**
 * One chat of the list. It reads only its own slice of the application state, so a change
 * elsewhere (another chat running, a new model list) does not draw it again.
 */
const ChatRow = memo(function ChatRow({
  chat,
  onDragging,
}: {
  chat: ChatSummary;
  onDragging: (chat: ChatSummary | null) => void;
}) {
  const actions = useAppController().actions;
  const [renaming, setRenaming] = useState(false);
  const spaces = useAppSelector((d) => featureFlags(d.config).spaces);
  const running = useAppSelector((d) => d.running.has(chat.id));
  const since = useAppSelector((d) => d.runningSince[chat.id]);
  const active = useAppSelector((d) => d.view === "chat" && d.current.id === chat.id);
  const currentTitle = useAppSelector((d) => (d.current.id === chat.id ? d.current.title : ""));
  const assistant = useAppSelector((d) =>
    featureFlags(d.config).assistants && chat.assistantId
      ? d.assistants.find((a) => a.id === chat.assistantId)?.name
      : undefined,
  );
  const title = currentTitle || chat.title || messages.chat.untitled;
  return (
    <div
      className={`chat-row${active ? " active" : ""}${running ? " running" : ""}`}
      role="button"
      tabIndex={0}
      data-chat={chat.id}
      onClick={() => void actions.openChat(chat.id)}
      onKeyDown={(e) => e.key === "Enter" && e.target === e.currentTarget && void actions.openChat(chat.id)}
      draggable={spaces && !running && !renaming}
      onDragStart={(e) => {
        e.dataTransfer.setData(CHAT_DRAG_TYPE, chat.id);
        e.dataTransfer.effectAllowed = "move";
        onDragging(chat);
      }}
      onDragEnd={() => onDragging(null)}
    >
      {running && <span className="pulse-dot" />}
      {chat.taskId && <Icon name="clock" size={14} className="muted" />}
      <div className="chat-row-text">
        {renaming ? (
          <RenameField
            initial={chat.title}
            onDone={(text) => {
              setRenaming(false);
              if (text !== null) void actions.renameChat(chat.id, text);
            }}
          />
        ) : (
          <span className="chat-title" title={messages.nav.renameHint} onDoubleClick={() => setRenaming(true)}>
            {title}
          </span>
        )}
        {assistant !== undefined && <span className="chat-assistant">{assistant}</span>}
      </div>
      {running && since !== undefined && <ElapsedTime since={since} />}
      <HoldButton
        title={messages.nav.deleteChat}
        onHold={() => void actions.removeChat(chat.id)}
        className="row-action"
      >
        <Icon name="trash" size={15} />
      </HoldButton>
    </div>
  );
});

function bodyRect(el: HTMLElement | null): { width: number; height: number } {
  return el && el.clientHeight > 0 ? { width: el.clientWidth, height: el.clientHeight } : { width: 300, height: 900 };
}

/** Height of a chat row before it is measured (one line of title, as WebKitGTK draws it). */
const ESTIMATED_CHAT_ROW = 42;

/**
 * The rows of a chat list (a workspace group's or the free chats), drawn only where the
 * sidebar is scrolled to. Several lists share the one scrolling body; each finds where its
 * rows start from its place in the body, measured again whenever the body's content changes
 * size (a group above opening, closing or growing).
 */
function ChatRows({
  chats,
  scroller,
  content,
  onDragging,
}: {
  chats: readonly ChatSummary[];
  scroller: RefObject<HTMLDivElement | null>;
  content: RefObject<HTMLDivElement | null>;
  onDragging: (chat: ChatSummary | null) => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [offset, setOffset] = useState(0);
  const measureOffset = useCallback(() => {
    const el = scroller.current;
    if (!el || !box.current) return;
    const next = box.current.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop;
    setOffset((now) => (Math.abs(next - now) > 0.5 ? next : now));
  }, [scroller]);
  useLayoutEffect(measureOffset);
  useEffect(() => {
    const el = content.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measureOffset);
    observer.observe(el);
    return () => observer.disconnect();
  }, [content, measureOffset]);

  const getItemKey = useCallback((i: number) => chats[i]?.id ?? i, [chats]);
  const virtualizer = useVirtualizer({
    count: chats.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ESTIMATED_CHAT_ROW,
    getItemKey,
    overscan: 8,
    scrollMargin: offset,
    // The body's real size (its layout is clean at this point): a guess larger than it drew rows
    // that the first measure then took away again.
    initialRect: bodyRect(scroller.current),
    // A list that appears in a body already scrolled (a group opened) starts where it is.
    initialOffset: () => scroller.current?.scrollTop ?? 0,
  });

  // A chat opened from elsewhere (a task, a new chat saved, the list shown again) is scrolled
  // into view; a click on a visible row leaves the scroll where it is.
  const activeId = useAppSelector((d) => (d.view === "chat" ? d.current.id : null));
  const latest = useRef(chats);
  latest.current = chats;
  // After every list's layout effects: a list attaching to the body sets its scroll position.
  useEffect(() => {
    const el = scroller.current;
    if (activeId === null || !el || !box.current) return;
    const index = latest.current.findIndex((c) => c.id === activeId);
    const item = index < 0 ? undefined : virtualizer.measurementsCache[index];
    if (!item) return;
    const listTop = box.current.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop;
    const top = listTop + item.start - virtualizer.options.scrollMargin;
    const bottom = top + item.size;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (bottom > el.scrollTop + el.clientHeight) el.scrollTop = bottom - el.clientHeight;
  }, [activeId, virtualizer, scroller]);

  return (
    <div ref={box} className="chat-rows" style={{ position: "relative", height: virtualizer.getTotalSize() }}>
      {virtualizer.getVirtualItems().map((item) => (
        <div
          key={item.key}
          className="chat-rows-item"
          data-index={item.index}
          ref={virtualizer.measureElement}
          style={{
            position: "absolute",
            top: 0,
            left: 0,
            width: "100%",
            transform: `translateY(${item.start - offset}px)`,
          }}
        >
          <ChatRow chat={chats[item.index]} onDragging={onDragging} />
        </div>
      ))}
    </div>
  );
}

const SpaceGroup = memo(function SpaceGroup({
  space,
  chats,
  loaded,
  renaming,
  setRenaming,
  onDragging,
  scroller,
  content,
}: {
  space: WorkspaceRecord;
  chats: readonly ChatSummary[];
  loaded: boolean;
  renaming: boolean;
  setRenaming: (id: string | null) => void;
  onDragging: (chat: ChatSummary | null) => void;
  scroller: RefObject<HTMLDivElement | null>;
  content: RefObject<HTMLDivElement | null>;
}) {
  const { actions } = useAppController();
  const drop = useDropTarget(actions.moveChat, space.id);
  const open = !space.collapsed;
  const toggle = () =>
    actions.saveSpace(open ? { id: space.id, collapsed: true } : { id: space.id, collapsed: undefined });
  return (
    <section className={`space-group${drop.over ? " drop-over" : ""}`} {...drop.props} data-space={space.id}>
      <div
        className="space-head"
        role="button"
        tabIndex={0}
        aria-expanded={open}
        title={messages.spaces.renameHint}
        onClick={toggle}
        onKeyDown={(e) => {
          if ((e.key === "Enter" || e.key === " ") && e.target === e.currentTarget) {
            e.preventDefault();
            toggle();
          }
        }}
        onDoubleClick={() => setRenaming(space.id)}
      >
        <Icon name="chevron" size={14} className={open ? "chevron open" : "chevron"} />
        <Icon name="layers" size={15} />
        {renaming ? (
          <RenameField
            initial={space.name}
            onDone={(text) => {
              setRenaming(null);
              const name = text?.trim();
              if (name && name !== space.name) actions.saveSpace({ id: space.id, name });
            }}
          />
        ) : (
          <span className="space-name">{space.name}</span>
        )}
        <span className="space-count">{loaded ? chats.length : ""}</span>
        <span className="space-actions" onClick={(e) => e.stopPropagation()} onDoubleClick={(e) => e.stopPropagation()}>
          <button
            className="icon-button"
            title={messages.spaces.newChat}
            aria-label={messages.spaces.newChat}
            onClick={() => actions.newChat({ spaceId: space.id })}
          >
            <Icon name="plus" size={15} />
          </button>
          <button
            className="icon-button"
            title={messages.spaces.settings}
            aria-label={messages.spaces.settings}
            onClick={() => actions.openSpace(space.id)}
          >
            <Icon name="gear" size={15} />
          </button>
          <HoldButton
            title={messages.common.hold(messages.spaces.remove)}
            onHold={() => void actions.deleteSpace(space.id)}
          >
            <Icon name="trash" size={15} />
          </HoldButton>
        </span>
      </div>
      {open &&
        loaded &&
        (chats.length === 0 ? (
          <div className="drop-hint">{messages.spaces.dropHere}</div>
        ) : (
          <ChatRows chats={chats} scroller={scroller} content={content} onDragging={onDragging} />
        ))}
    </section>
  );
});

const NO_CHATS: readonly ChatSummary[] = [];

/**
 * The chat list. It reads only the chats, the workspaces and the settings it draws from, so
 * the rest of the application state changing (a turn streaming, a chat opened) does not draw
 * it again; the groups are derived once per change of the list.
 */
export const Sidebar = memo(function Sidebar() {
  const { actions } = useAppController();
  const config = useAppSelector((d) => d.config);
  const chats = useAppSelector((d) => d.chats);
  // Until the stored list is in, the lists stay empty and say nothing (not "no chats").
  const loaded = useAppSelector((d) => d.chatsLoaded);
  const spaces = useAppSelector((d) => d.spaces);
  const flags = featureFlags(config);
  const groups = useMemo(() => groupChats(chats, spaces, flags.spaces), [chats, spaces, flags.spaces]);
  const [preview, setPreview] = useState<number | null>(null);
  const [renamingSpace, setRenamingSpace] = useState<string | null>(null);
  const [dragging, setDragging] = useState<ChatSummary | null>(null);
  const list = useRef<HTMLElement>(null);
  const body = useRef<HTMLDivElement | null>(null);
  const content = useRef<HTMLDivElement>(null);
  // The lists are drawn once the scrolling body exists, so each finds it from its first effect.
  const [bodyReady, setBodyReady] = useState(false);
  const bodyRef = useCallback((el: HTMLDivElement | null) => {
    body.current = el;
    setBodyReady(el !== null);
  }, []);
  const resize = useRef<{ moved: boolean } | null>(null);
  const free = useDropTarget(actions.moveChat, undefined);
  const width = preview ?? config.sidebarWidth ?? DEFAULT_SIDEBAR_WIDTH;

  const saveWidth = (value: number | undefined) => {
    const next = { ...config };
    if (value === undefined) delete next.sidebarWidth;
    else next.sidebarWidth = value;
    actions
      .saveConfig(next)
      .catch(() => undefined)
      .finally(() => setPreview(null));
  };

  return (
    <aside className="sidebar" ref={list} style={{ width }}>
      <div className="sidebar-head">
        <button
          className="icon-button"
          title={messages.nav.hideChats}
          aria-label={messages.nav.hideChats}
          onClick={() => void actions.toggleSidebar()}
        >
          <Icon name="sidebar" />
        </button>
        <h2>{messages.nav.chats}</h2>
      </div>
      <div className="sidebar-body" ref={bodyRef}>
        {bodyReady && (
          <div className="sidebar-lists" ref={content}>
            {flags.spaces &&
              spaces.map((space) => (
                <SpaceGroup
                  key={space.id}
                  space={space}
                  chats={groups.bySpace.get(space.id) ?? NO_CHATS}
                  loaded={loaded}
                  renaming={renamingSpace === space.id}
                  setRenaming={setRenamingSpace}
                  onDragging={setDragging}
                  scroller={body}
                  content={content}
                />
              ))}
            <div className={`free-chats${free.over ? " drop-over" : ""}`} {...free.props}>
              {dragging && flags.spaces && inGroup(groups, dragging) && (
                <div className="drop-hint">{messages.spaces.dropOut}</div>
              )}
              {!loaded ? null : chats.length === 0 ? (
                <div className="empty-chats">
                  <Icon name="chat" size={40} />
                  <p>{messages.nav.noChats}</p>
                </div>
              ) : (
                <ChatRows chats={groups.free} scroller={body} content={content} onDragging={setDragging} />
              )}
            </div>
          </div>
        )}
      </div>
      {flags.spaces && (
        <button
          className="add-space"
          title={messages.spaces.addHint}
          onClick={() => setRenamingSpace(actions.createSpace(messages.spaces.newName).id)}
        >
          <Icon name="plus" size={15} /> {messages.spaces.add}
        </button>
      )}
      <div
        className="resize-handle"
        role="separator"
        aria-orientation="vertical"
        aria-valuemin={SIDEBAR_MIN_WIDTH}
        aria-valuemax={SIDEBAR_MAX_WIDTH}
        aria-valuenow={width}
        tabIndex={0}
        title={messages.nav.resizeChats}
        onPointerDown={(e) => {
          if (e.button !== 0) return;
          resize.current = { moved: false };
          e.currentTarget.setPointerCapture?.(e.pointerId);
        }}
        onPointerMove={(e) => {
          if (!resize.current || !list.current) return;
          resize.current.moved = true;
          setPreview(clampSidebarWidth(e.clientX - list.current.getBoundingClientRect().left));
        }}
        onPointerUp={() => {
          const r = resize.current;
          resize.current = null;
          if (r?.moved && preview !== null) saveWidth(preview);
          else setPreview(null);
        }}
        onDoubleClick={() => saveWidth(undefined)}
        onKeyDown={(e) => {
          if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
          e.preventDefault();
          saveWidth(clampSidebarWidth(width + (e.key === "ArrowLeft" ? -WIDTH_STEP : WIDTH_STEP)));
        }}
      />
    </aside>
  );
});
