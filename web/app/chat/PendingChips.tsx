// The files and images waiting to go with the next message, each with its remove button.
import { messages } from "../../texts/index";
import type { PreparedImage } from "../../tools/images";
import { Icon } from "../layout/icons";
import { Marked } from "../Marked";
import { formatBytes, type PendingFile } from "./attachments";

const t = messages.chat;

export interface PendingChipsProps {
  files: readonly PendingFile[];
  images: readonly PreparedImage[];
  removeFile(index: number): void;
  removeImage(index: number): void;
}

export function PendingChips({ files, images, removeFile, removeImage }: PendingChipsProps) {
  if (files.length === 0 && images.length === 0) return null;
  return (
    <div className="pending">
      {files.map((file, i) => (
        <span
          key={i}
          className="chip pending-file"
          title={file.readable ? file.name : `${file.name} — ${t.fileBinary}`}
        >
          <Icon name="file" size={13} /> <Marked text={file.name} />{" "}
          <span className="muted">{formatBytes(file.size)}</span>
          <button className="icon-button" aria-label={t.removeFile} title={t.removeFile} onClick={() => removeFile(i)}>
            <Icon name="x" size={12} />
          </button>
        </span>
      ))}
      {images.map((image, i) => (
        <span key={i} className="pending-image" title={image.name}>
          <img src={image.preview} alt={image.name} />
          <button
            className="icon-button"
            aria-label={t.removeImage}
            title={t.removeImage}
            onClick={() => removeImage(i)}
          >
            <Icon name="x" size={12} />
          </button>
        </span>
      ))}
    </div>
  );
}
