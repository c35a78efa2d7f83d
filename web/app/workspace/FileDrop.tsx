// A drop zone for files with a link that opens the file chooser.
import { useRef, useState } from "react";
import { messages } from "../../texts/index";
import "./workspace.css";

export function FileDrop({
  onFiles,
  accept,
  multiple = true,
  disabled = false,
  small = false,
  note,
}: {
  onFiles: (files: File[]) => void;
  accept?: string;
  multiple?: boolean;
  disabled?: boolean;
  small?: boolean;
  note?: string;
}) {
  const [over, setOver] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const classes = ["file-drop", small ? "small" : "", over ? "over" : ""].filter(Boolean).join(" ");
  return (
    <div
      className={classes}
      onDragOver={(e) => {
        e.preventDefault();
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={(e) => {
        e.preventDefault();
        setOver(false);
        if (!disabled && e.dataTransfer.files.length > 0) onFiles([...e.dataTransfer.files]);
      }}
    >
      <span>{messages.knowledge.drop} </span>
      <button type="button" className="link" disabled={disabled} onClick={() => input.current?.click()}>
        {messages.knowledge.clickHere}
      </button>
      <input
        ref={input}
        type="file"
        hidden
        multiple={multiple}
        accept={accept}
        onChange={(e) => {
          const files = [...(e.target.files ?? [])];
          e.target.value = "";
          if (files.length > 0) onFiles(files);
        }}
      />
      {note && <p className="hint">{note}</p>}
    </div>
  );
}
