// A button that opens a floating list of options, with an optional search field and groups.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { messages } from "../../texts/index";
import { Icon, type IconName } from "../layout/icons";
import { useModalSurface } from "../layout/modalSurface";
import { buttonText, filterOptions, SEARCH_THRESHOLD, type DropdownOption } from "./dropdownOptions";
import "./workspace.css";

export type { DropdownOption } from "./dropdownOptions";

export interface DropdownProps {
  value: string;
  options: readonly DropdownOption[];
  onChange: (value: string) => void;
  icon?: IconName;
  placeholder?: string;
  disabled?: boolean;
  title?: string;
  variant?: "field" | "pill" | "small";
  active?: boolean;
  searchable?: boolean;
  emptyLabel?: string;
}

// The menu's state: open or not, the search text, the highlighted option, the side it opens
// to, and the keys and clicks that change them.
function useDropdownMenu({ value, options, onChange, searchable }: DropdownProps) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [highlight, setHighlight] = useState(0);
  const [above, setAbove] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const withSearch = searchable ?? options.length > SEARCH_THRESHOLD;
  const shown = filterOptions(options, withSearch ? query : "");
  // A menu: the focus goes to its search field (or stays on the button), Escape closes it and
  // the focus comes back to the button; Tab closes it and goes on.
  useModalSurface(root, open, {
    initialFocus: withSearch ? search : button,
    returnFocus: button,
    trap: false,
    onEscape: () => setOpen(false),
  });

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);

  const show = () => {
    const rect = button.current?.getBoundingClientRect();
    if (rect) {
      const below = window.innerHeight - rect.bottom;
      const wanted = Math.min(320, 60 + 38 * options.length);
      setAbove(below < wanted && rect.top > below);
    }
    setQuery("");
    setHighlight(
      Math.max(
        0,
        options.findIndex((o) => o.value === value),
      ),
    );
    setOpen(true);
  };
  const choose = (option: DropdownOption | undefined) => {
    if (!option) return;
    setOpen(false);
    onChange(option.value);
    button.current?.focus();
  };
  const onKey = (e: KeyboardEvent) => {
    if (!open) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        show();
      }
      return;
    }
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const step = e.key === "ArrowDown" ? 1 : -1;
      setHighlight((h) => Math.min(shown.length - 1, Math.max(0, h + step)));
    } else if (e.key === "Enter") {
      e.preventDefault();
      choose(shown[highlight]);
    } else if (e.key === "Tab") {
      setOpen(false);
    }
  };
  const toggle = () => (open ? setOpen(false) : show());
  const searchFor = (text: string) => {
    setQuery(text);
    setHighlight(0);
  };
  const state = { open, query, highlight, setHighlight, above, root, button, search, withSearch, shown };
  return { ...state, choose, onKey, toggle, searchFor };
}

type DropdownMenu = ReturnType<typeof useDropdownMenu>;

// The floating list: the search field, the groups and the options.
function DropdownList({ menu, value }: { menu: DropdownMenu; value: string }) {
  const { shown, highlight } = menu;
  return (
    <div className={menu.above ? "dropdown-list above" : "dropdown-list"}>
      {menu.withSearch && (
        <input
          ref={menu.search}
          className="dropdown-search"
          placeholder={messages.common.search}
          value={menu.query}
          onChange={(e) => menu.searchFor(e.target.value)}
        />
      )}
      <div role="listbox">
        {shown.length === 0 && <div className="dropdown-empty">{messages.common.noResults}</div>}
        {shown.map((option, i) => (
          <div key={`${option.group ?? ""}\u0000${option.value}`}>
            {option.group !== undefined && option.group !== shown[i - 1]?.group && (
              <div className="dropdown-group">{option.group}</div>
            )}
            <div
              role="option"
              aria-selected={option.value === value}
              className={i === highlight ? "dropdown-option highlighted" : "dropdown-option"}
              onMouseEnter={() => menu.setHighlight(i)}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => menu.choose(option)}
            >
              <span className="dropdown-label">{option.label}</span>
              {option.hint && <span className="dropdown-hint">{option.hint}</span>}
              {option.value === value && <Icon name="check" size={14} />}
            </div>
          </div>
        ))}
      </div>
    </div>
  );
}

export function Dropdown(props: DropdownProps) {
  const { value, options, icon, placeholder, disabled, title, variant = "field", active, emptyLabel } = props;
  const menu = useDropdownMenu(props);
  const classes = ["dropdown", `dropdown-${variant}`, active ? "active" : "", menu.open ? "open" : ""]
    .filter(Boolean)
    .join(" ");
  return (
    <div className={classes} ref={menu.root} onKeyDown={menu.onKey}>
      <button
        type="button"
        ref={menu.button}
        className="dropdown-button"
        title={title}
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={menu.open}
        onClick={menu.toggle}
      >
        {icon && <Icon name={icon} size={16} />}
        <span className="dropdown-text">
          {buttonText(value, options, emptyLabel, placeholder, messages.common.choose)}
        </span>
        <Icon name="chevron" size={14} className="dropdown-chevron" />
      </button>
      {menu.open && <DropdownList menu={menu} value={value} />}
    </div>
  );
}
