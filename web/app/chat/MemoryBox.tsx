// The memory box under the last answer of a turn that changed memory: what was remembered,
// updated or forgotten, with the undo of the whole turn and a link to the memory page.
import { messages } from "../../texts/index";
import type { MemoryChange } from "../../storage/records";
import { memoryBoxHeader, memoryChangeLabels } from "../../tools/memory";
import { Icon, type IconName } from "../layout/icons";

const t = messages.memory;
const ACTION_ICON: Record<MemoryChange["action"], IconName> = { add: "plus", update: "pencil", remove: "minus" };

export function MemoryBox({
  changes,
  busy,
  onUndo,
  onOpen,
}: {
  changes: readonly MemoryChange[];
  busy: boolean;
  onUndo: () => void;
  onOpen: () => void;
}) {
  const header = memoryBoxHeader(changes);
  if (!header) return null;
  return (
    <div className={`memory-box${header.canUndo ? "" : " undone"}`}>
      <div className="memory-box-head">
        <Icon name="brain" size={15} />
        <strong>{header.title}</strong>
        <span className="muted">{header.count}</span>
        <span className="memory-box-spacer" />
        <button className="link" onClick={onOpen}>
          {t.open}
        </button>
        {header.canUndo && (
          <button className="memory-undo" disabled={busy} onClick={onUndo}>
            <Icon name="undo" size={13} /> {t.undo}
          </button>
        )}
      </div>
      <ul className="memory-rows">
        {changes.map((change, i) => {
          const labels = memoryChangeLabels(change);
          return (
            <li key={i} className={`memory-row ${change.action}${change.undone ? " undone" : ""}`}>
              <span className="memory-action">
                <Icon name={ACTION_ICON[change.action]} size={13} /> {labels.action}
              </span>
              <span className="memory-scope">{labels.scope}</span>
              <span className="memory-text">
                {change.text}
                {change.action === "update" && change.previous !== undefined && (
                  <span className="memory-previous">{change.previous}</span>
                )}
              </span>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
