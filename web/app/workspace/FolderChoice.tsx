// The work-folder choice of the forms: a chip with the folder's name (or "Scegli…") that opens
// the folder picker, a "Rimuovi" link and the full path.
import { useState } from "react";
import { errorMessage } from "../../backend/errors";
import { messages } from "../../texts/index";
import { Icon } from "../layout/icons";
import { folderName } from "./format";
import "./workspace.css";

export function FolderChoice({
  value,
  pick,
  onChange,
  hint,
}: {
  value: string | undefined;
  pick: (title: string) => Promise<string | null>;
  onChange: (folder: string | undefined) => void;
  hint?: string;
}) {
  const [error, setError] = useState<string | null>(null);
  const choose = async () => {
    try {
      const folder = await pick(messages.chat.chooseFolder);
      setError(null);
      if (folder) onChange(folder);
    } catch (err) {
      // A folder the program cannot use (its name is not UTF-8, say) is said, not ignored.
      setError(errorMessage(err));
    }
  };
  return (
    <div className="folder-choice">
      <div className="folder-row">
        <button type="button" className="chip" title={value} onClick={() => void choose()}>
          <Icon name="folder" size={16} />
          <span>{value ? folderName(value) : messages.common.choose}</span>
        </button>
        {value && (
          <button type="button" className="link" onClick={() => onChange(undefined)}>
            {messages.common.remove}
          </button>
        )}
      </div>
      {value && <div className="folder-path mono">{value}</div>}
      {error && (
        <p className="error-box" role="alert">
          {error}
        </p>
      )}
      {hint && <p className="hint">{hint}</p>}
    </div>
  );
}
