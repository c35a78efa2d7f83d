// The chat's header: its title (a click renames a chat that has messages and is idle) and the
// pills of its settings.
import { useState } from "react";
import { messages } from "../../texts/index";
import type { ChatRecord } from "../../storage/records";
import { chatTitle, type ChatView } from "./chatView";
import { HeaderPills } from "./HeaderPills";

const t = messages.chat;

export interface ChatHeaderProps {
  chat: ChatRecord;
  view: ChatView;
  changesOpen: boolean;
  onToggleChanges(): void;
  onRename(title: string): void;
  onPatch(patch: Partial<ChatRecord>): void;
  setError(text: string | null): void;
}

export function ChatHeader(p: ChatHeaderProps) {
  return (
    <header className="chat-header">
      <ChatTitle key={p.chat.id} chat={p.chat} view={p.view} onRename={p.onRename} />
      <HeaderPills
        view={p.view}
        chatFolder={p.chat.workspace}
        changesOpen={p.changesOpen}
        onToggleChanges={p.onToggleChanges}
        onPatch={p.onPatch}
        setError={p.setError}
        chatHasMessages={p.chat.messages.length > 0}
      />
    </header>
  );
}

function ChatTitle({ chat, view, onRename }: { chat: ChatRecord; view: ChatView; onRename(title: string): void }) {
  const [renaming, setRenaming] = useState<string | null>(null);
  const title = chatTitle(chat, view.assistant, t.untitled);
  const commit = () => {
    if (renaming !== null && renaming.trim() !== "" && renaming.trim() !== chat.title) onRename(renaming);
    setRenaming(null);
  };
  if (renaming !== null)
    return (
      <input
        className="title-input"
        autoFocus
        value={renaming}
        onFocus={(e) => e.currentTarget.select()}
        onChange={(e) => setRenaming(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === "Enter") commit();
          else if (e.key === "Escape") setRenaming(null);
        }}
      />
    );
  if (chat.messages.length > 0 && !view.busy)
    return (
      <button className="chat-title-button" title={t.renameTitle} onClick={() => setRenaming(title)}>
        {title}
      </button>
    );
  return <h1 className="chat-title-text">{title}</h1>;
}
