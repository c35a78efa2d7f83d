// The "@" and "/" menu over the field: its title, its items and the highlighted one. A name is
// drawn with its marks, so two files that differ only by what draws nothing read differently.
import type { RefObject } from "react";
import { messages } from "../../texts/index";
import { Icon } from "../layout/icons";
import { Marked } from "../Marked";
import type { ComposerMenu } from "./composerMenu";

export interface ComposerMenuListProps {
  menu: ComposerMenu;
  cursor: number;
  listRef: RefObject<HTMLDivElement | null>;
  onHover(index: number): void;
  onPick(index: number): void;
}

export function ComposerMenuList({ menu, cursor, listRef, onHover, onPick }: ComposerMenuListProps) {
  return (
    <div className="composer-menu" role="listbox" aria-label={menu.title} ref={listRef}>
      <div className="menu-title">{menu.title}</div>
      {menu.items.length === 0 ? (
        <div className="menu-empty">{messages.common.noResults}</div>
      ) : (
        menu.items.map((item, i) => (
          // Rows keyed by place: a keystroke that offers other files rewrites the rows' texts
          // instead of building forty rows (each with its icon) anew.
          <div
            key={i}
            role="option"
            aria-selected={i === cursor}
            className={`menu-item${i === cursor ? " active" : ""}`}
            onMouseEnter={() => onHover(i)}
            onMouseDown={(e) => {
              e.preventDefault();
              onPick(i);
            }}
          >
            <Icon name={item.icon} size={14} />
            <span className="menu-label">
              <Marked text={item.label} />
            </span>
            {item.hint && <span className="menu-hint">{item.hint}</span>}
          </div>
        ))
      )}
    </div>
  );
}
