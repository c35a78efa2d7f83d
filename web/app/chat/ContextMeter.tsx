// The ring beside the model that shows how much of the context window the chat uses; a click
// compacts the chat.
import { messages } from "../../texts/index";
import { figure } from "./messageDisplay";

const t = messages.chat;

export function ContextMeter({
  used,
  total,
  onCompact,
  disabled,
}: {
  used: number;
  total: number;
  onCompact: () => void;
  disabled: boolean;
}) {
  const ratio = Math.min(1, total > 0 ? used / total : 0);
  const percent = Math.round(ratio * 100);
  const level = ratio >= 0.85 ? "high" : ratio >= 0.7 ? "mid" : "low";
  const circumference = 2 * Math.PI * 7;
  return (
    <button
      className={`context-meter ${level}`}
      disabled={disabled}
      onClick={onCompact}
      title={t.contextUsage(figure(used), figure(total), percent)}
    >
      <svg width={18} height={18} viewBox="0 0 18 18" aria-hidden="true">
        <circle cx={9} cy={9} r={7} fill="none" stroke="currentColor" strokeWidth={2.5} opacity={0.2} />
        <circle
          cx={9}
          cy={9}
          r={7}
          fill="none"
          stroke="currentColor"
          strokeWidth={2.5}
          strokeDasharray={`${ratio * circumference} ${circumference}`}
          transform="rotate(-90 9 9)"
        />
      </svg>
      {percent}%
    </button>
  );
}
