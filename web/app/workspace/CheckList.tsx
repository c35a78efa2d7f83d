// One check box per item; the selection keeps the order in which ids were checked.
import { messages } from "../../texts/index";
import { toggleId } from "./listChoice";
import "./workspace.css";

export interface CheckItem {
  id: string;
  label: string;
  hint?: string;
}

export function CheckList({
  items,
  selected,
  onChange,
}: {
  items: readonly CheckItem[];
  selected: readonly string[];
  onChange: (next: string[]) => void;
}) {
  if (items.length === 0) return <p className="muted">{messages.assistants.noneAvailable}</p>;
  return (
    <div className="check-list">
      {items.map((item) => (
        <label key={item.id} className="check-item" title={item.hint}>
          <input
            type="checkbox"
            checked={selected.includes(item.id)}
            onChange={(e) => onChange(toggleId(selected, item.id, e.target.checked))}
          />
          <span>{item.label}</span>
        </label>
      ))}
    </div>
  );
}
