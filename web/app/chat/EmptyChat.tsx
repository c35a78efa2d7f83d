// What an empty chat shows: the assistant's name and description, or the suggestions to start from.
import { messages } from "../../texts/index";

const t = messages.chat;

export function EmptyChat({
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
