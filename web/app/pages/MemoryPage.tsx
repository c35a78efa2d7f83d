// The memory page: the global MEMORY.md and, on the second tab, the MEMORY.md of a chosen
// work folder, each as a list of items to add, edit, delete or clear.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import type { Root } from "../../backend/types";
import { featureFlags } from "../../storage/config";
import { messages } from "../../texts/index";
import { ensureMemoryFile, readMemoryFile } from "../../tools/memory";

import { errorMessage } from "../../backend/errors";
import { HoldButton } from "../layout/HoldButton";
import { Icon, PageTitle } from "../layout/icons";
import { useApp, useAppController } from "../state";
import { Dropdown } from "../workspace/Dropdown";
import { folderName } from "../workspace/format";
import {
  applyMemoryEdit,
  editedItem,
  knownMemoryFolders,
  parseMemoryItemsInSlices,
  type MemoryEdit,
} from "./memoryEdits";
import "./pages.css";
import "./memory.css";

const t = messages.memory;

/** Lets the page's other work run between two slices of a long task. */
const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export function MemoryPage() {
  const app = useApp();
  const backend = useAppController().services.backend;
  const [tab, setTab] = useState<"global" | "projects">("global");
  const [picked, setPicked] = useState<string[]>([]);
  const [folder, setFolder] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const folders = knownMemoryFolders([app.chats, app.assistants, app.spaces], picked);

  // The projects tab opens on the first known folder when none is chosen.
  useEffect(() => {
    if (tab === "projects" && folder === null && folders.length > 0) setFolder(folders[0]);
  }, [tab, folder, folders]);

  const pick = async () => {
    try {
      const chosen = await backend.pickFolder(messages.chat.chooseFolder);
      if (!chosen) return;
      setPicked((list) => (list.includes(chosen) ? list : [...list, chosen]));
      setFolder(chosen);
    } catch (err) {
      setError(errorMessage(err));
    }
  };

  return (
    <div className="page manage-page memory-page">
      <PageTitle icon="brain" title={t.title} />
      <p className="intro">{t.intro}</p>
      {!featureFlags(app.config).memory && <p className="warning">{t.off}</p>}
      <div className="memory-tabs" role="tablist">
        {(["global", "projects"] as const).map((name) => (
          <button
            key={name}
            type="button"
            role="tab"
            aria-selected={tab === name}
            className={tab === name ? "active" : undefined}
            onClick={() => setTab(name)}
          >
            {name === "global" ? t.tabGlobal : t.tabProjects}
          </button>
        ))}
      </div>
      {tab === "global" ? (
        <MemoryList key="global" root={null} desktop={app.desktop} />
      ) : (
        <>
          <div className="memory-folders">
            <Dropdown
              value={folder ?? ""}
              icon="folder"
              placeholder={t.folders}
              options={folders.map((path) => ({ value: path, label: folderName(path), hint: path }))}
              onChange={setFolder}
            />
            <button type="button" onClick={() => void pick()}>
              <Icon name="folder" size={15} /> {t.pickFolder}
            </button>
          </div>
          {error && <p className="error">{error}</p>}
          {folders.length === 0 ? (
            <p className="empty">{t.noFolders}</p>
          ) : (
            folder && <MemoryList key={folder} root={folder} desktop={app.desktop} />
          )}
        </>
      )}
    </div>
  );
}

// The memory file's items: read when the folder changes, edited through the file, with the
// read's error and the last edit's apart.
function useMemoryItems(root: Root) {
  const backend = useAppController().services.backend;
  const [items, setItems] = useState<string[] | null>(null);
  const [readError, setReadError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(async () => {
    try {
      setItems(await parseMemoryItemsInSlices(await readMemoryFile(backend, root), nextTask));
      setReadError(null);
    } catch (err) {
      setItems([]);
      setReadError(errorMessage(err));
    }
  }, [backend, root]);
  useEffect(() => {
    void load();
  }, [load]);
  const edit = useCallback(
    async (change: MemoryEdit): Promise<boolean> => {
      try {
        setItems(await applyMemoryEdit(backend, root, change));
        setError(null);
        return true;
      } catch (err) {
        setError(errorMessage(err));
        return false;
      }
    },
    [backend, root],
  );
  const act = (work: () => Promise<void>) => void work().catch((err: unknown) => setError(errorMessage(err)));
  return { backend, items, readError, error, load, edit, act };
}

function MemoryList({ root, desktop }: { root: Root; desktop: boolean }) {
  const { backend, items, readError, error, load, edit, act } = useMemoryItems(root);
  // An item saved from the keyboard: its new row takes the focus the edit field had.
  const [focusItem, setFocusItem] = useState<string | null>(null);
  const focusDone = useCallback(() => setFocusItem(null), []);
  // Stable, so that the rows drawn are not drawn again when the list is.
  const save = useCallback(
    (item: string, text: string, byKeyboard: boolean) => {
      if (byKeyboard) setFocusItem(text);
      void edit({ kind: "update", previous: item, text });
    },
    [edit],
  );
  const remove = useCallback((item: string) => void edit({ kind: "remove", text: item }), [edit]);

  if (items === null) return null;
  return (
    <div className="memory-list">
      {desktop && (
        <div className="actions">
          <button type="button" className="link" onClick={() => act(() => backend.openMemory(root, true))}>
            {t.reveal}
          </button>
          <button
            type="button"
            className="link"
            onClick={() =>
              act(async () => {
                await ensureMemoryFile(backend, root);
                await load();
                await backend.openMemory(root, false);
              })
            }
          >
            {t.openFile}
          </button>
        </div>
      )}
      {readError !== null ? (
        <p className="error">{readError}</p>
      ) : (
        <>
          {items.length === 0 ? (
            <p className="empty">{t.empty}</p>
          ) : (
            <MemoryRows items={items} focusItem={focusItem} onFocused={focusDone} onSave={save} onDelete={remove} />
          )}
          <MemoryAdd
            onAdd={(text) => edit({ kind: "add", text })}
            onClear={items.length > 0 ? () => void edit({ kind: "clear" }) : undefined}
          />
          {error && <p className="error">{error}</p>}
        </>
      )}
    </div>
  );
}

/** The add field keeps what is typed to itself: a key typed never draws the list again. */
function MemoryAdd({ onAdd, onClear }: { onAdd: (text: string) => Promise<boolean>; onClear?: () => void }) {
  const [draft, setDraft] = useState("");
  const add = async () => {
    if (draft.trim() === "") return;
    if (await onAdd(draft)) setDraft("");
  };
  return (
    <div className="memory-add">
      <input
        className="grow"
        value={draft}
        placeholder={t.addPlaceholder}
        onChange={(e) => setDraft(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.nativeEvent.isComposing) void add();
        }}
      />
      <button type="button" className="primary" disabled={draft.trim() === ""} onClick={() => void add()}>
        <Icon name="plus" size={15} /> {t.add}
      </button>
      {onClear && (
        <HoldButton title={messages.common.hold(t.clear)} label={t.clear} onHold={onClear}>
          <Icon name="trash" size={14} />
        </HoldButton>
      )}
    </div>
  );
}

/**
 * A row's height before it is drawn and measured: that of a row on one line (its delete
 * button's, its padding and border, the gap below), so that drawing rows moves none of them.
 */
const ESTIMATED_ROW = 45;

/**
 * The items' rows, only those in view (and a few around them) drawn: a MEMORY.md may hold
 * thousands of items. The page's scrolling box scrolls them.
 */
function MemoryRows({
  items,
  focusItem,
  onFocused,
  onSave,
  onDelete,
}: {
  items: readonly string[];
  focusItem: string | null;
  onFocused: () => void;
  onSave: (item: string, text: string, byKeyboard: boolean) => void;
  onDelete: (item: string) => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [offset, setOffset] = useState(0);
  // Where the list starts inside the scrolling box, measured after each layout (before the
  // list's own measures, so that the first rows drawn are those in view).
  useLayoutEffect(() => {
    const list = box.current;
    const host = scrollerOf(list);
    if (!list || !host) return;
    const next = list.getBoundingClientRect().top - host.getBoundingClientRect().top + host.scrollTop;
    setOffset((now) => (Math.abs(next - now) > 0.5 ? next : now));
  });
  // The rows are first drawn in a task of their own, once the list's box is laid out: a long
  // list then opens in two short tasks of the page rather than one long one.
  const [drawing, setDrawing] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setDrawing(true), 0);
    return () => clearTimeout(timer);
  }, []);
  // Made once per list: the list asks for every item's key each time it places the rows.
  const keys = useMemo(() => items.map((item, i) => `${i}:${item}`), [items]);
  const getItemKey = useCallback((i: number) => keys[i], [keys]);
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scrollerOf(box.current),
    estimateSize: () => ESTIMATED_ROW,
    getItemKey,
    overscan: 10,
    scrollMargin: offset,
  });
  // The row of an item saved from the keyboard is brought into view to take the focus.
  useEffect(() => {
    if (focusItem === null) return;
    const index = items.indexOf(focusItem);
    if (index >= 0) virtualizer.scrollToIndex(index, { align: "auto" });
  }, [focusItem, items, virtualizer]);
  return (
    <div ref={box} className="rows memory-rows" role="list" style={{ height: virtualizer.getTotalSize() }}>
      {(drawing ? virtualizer.getVirtualItems() : []).map((row) => {
        const item = items[row.index];
        return (
          <div
            key={row.key}
            role="listitem"
            className="memory-rows-item"
            data-index={row.index}
            ref={virtualizer.measureElement}
            style={{ transform: `translateY(${row.start - offset}px)` }}
          >
            <MemoryRow
              item={item}
              focused={item === focusItem}
              onFocused={onFocused}
              onSave={onSave}
              onDelete={onDelete}
            />
          </div>
        );
      })}
    </div>
  );
}

/** The page's scrolling box, which scrolls the rows. */
function scrollerOf(list: HTMLElement | null): HTMLElement | null {
  return list?.closest<HTMLElement>(".page-host") ?? null;
}

const MemoryRow = memo(function MemoryRow({
  item,
  focused,
  onFocused,
  onSave,
  onDelete,
}: {
  item: string;
  /** The row's text takes the focus when it appears (the item just saved from the keyboard). */
  focused: boolean;
  onFocused: () => void;
  onSave: (item: string, text: string, byKeyboard: boolean) => void;
  onDelete: (item: string) => void;
}) {
  const [editing, setEditing] = useState<string | null>(null);
  const [expanded, setExpanded] = useState(false);
  const text = useRef<HTMLSpanElement>(null);
  const backToText = useRef(false);
  useEffect(() => {
    if (!focused) return;
    text.current?.focus();
    onFocused();
  }, [focused, onFocused]);
  // The edit field goes away with Enter or Escape; the keyboard stays on this row's text.
  useEffect(() => {
    if (editing !== null || !backToText.current) return;
    backToText.current = false;
    text.current?.focus();
  }, [editing]);
  const commit = (byKeyboard: boolean) => {
    if (editing === null) return;
    const changed = editedItem(item, editing);
    backToText.current = byKeyboard;
    setEditing(null);
    if (changed !== null) onSave(item, changed, byKeyboard);
  };
  return (
    <div className="row memory-item">
      {editing !== null ? (
        <input
          className="grow"
          autoFocus
          value={editing}
          onChange={(e) => setEditing(e.target.value)}
          onBlur={() => commit(false)}
          onKeyDown={(e) => {
            if (e.nativeEvent.isComposing) return;
            if (e.key === "Enter") commit(true);
            else if (e.key === "Escape") {
              backToText.current = true;
              setEditing(null);
            }
          }}
        />
      ) : (
        <span
          ref={text}
          className={`row-name expand-text${expanded ? " expanded" : ""}`}
          title={t.edit}
          role="button"
          tabIndex={0}
          onClick={() => setExpanded(!expanded)}
          onDoubleClick={() => setEditing(item)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && e.target === e.currentTarget) {
              e.preventDefault();
              setEditing(item);
            }
          }}
        >
          {item}
        </span>
      )}
      <HoldButton title={messages.common.hold(messages.common.delete)} onHold={() => onDelete(item)}>
        <Icon name="trash" size={14} />
      </HoldButton>
    </div>
  );
});
