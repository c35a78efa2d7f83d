// The files and images waiting to go with the next message. The lists are read live by a send
// that waits for pictures still being prepared, so they are kept in a ref beside the state.
import { useCallback, useMemo, useRef, useState } from "react";
import { prepareImage, type PreparedImage } from "../../tools/images";
import { addFiles, PreparingFiles, type PendingFile, type PlatformFile } from "./attachments";

export interface PendingLists {
  files: readonly PendingFile[];
  images: readonly PreparedImage[];
}

export interface Attachments extends PendingLists {
  add(files: PlatformFile[]): void;
  removeFile(index: number): void;
  removeImage(index: number): void;
  /** Waits for batches still being read or prepared; the lists as they then are. */
  settled(): Promise<PendingLists>;
  /** Empties both lists and releases the image previews. */
  clear(): void;
  /** The lists now, whatever render reads them. */
  live(): PendingLists;
}

export function useAttachments(showError: (text: string) => void): Attachments {
  const [lists, setLists] = useState<PendingLists>({ files: [], images: [] });
  const live = useRef(lists);
  const preparing = useRef(new PreparingFiles());

  const change = useCallback((next: PendingLists) => {
    live.current = next;
    setLists(next);
  }, []);

  const actions = useMemo(
    () => ({
      add: (files: PlatformFile[]) =>
        preparing.current.track(
          addFiles(
            {
              pendingFiles: () => live.current.files.length,
              pendingImages: () => live.current.images.length,
              addFile: (file) => change({ ...live.current, files: [...live.current.files, file] }),
              addImage: (image) => change({ ...live.current, images: [...live.current.images, image] }),
              error: showError,
              prepareImage: (file, name) => prepareImage(file, name),
            },
            files,
          ),
        ),
      removeFile: (index: number) =>
        change({ ...live.current, files: live.current.files.filter((_, j) => j !== index) }),
      removeImage: (index: number) => {
        const image = live.current.images[index];
        if (image) URL.revokeObjectURL(image.preview);
        change({ ...live.current, images: live.current.images.filter((_, j) => j !== index) });
      },
      settled: async () => {
        await preparing.current.settled();
        return live.current;
      },
      clear: () => {
        for (const image of live.current.images) URL.revokeObjectURL(image.preview);
        change({ files: [], images: [] });
      },
      live: () => live.current,
    }),
    [change, showError],
  );
  return { ...lists, ...actions };
}
