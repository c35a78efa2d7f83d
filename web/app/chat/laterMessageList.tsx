// The message list's code (the virtual list, every kind of row and what its buttons do) is not
// read with the first screen, which shows an empty chat: it is asked for once that screen is
// drawn (`loadMessageList`, start.ts), so a chat opened later finds it loaded. Drawn before it
// has loaded, the list stays empty until it has, or shows the load's error in Italian.
import { useEffect, useState, type ComponentType } from "react";
import { loadCode } from "../../storage/codeLoad";
import type { ChatMessagesProps } from "./ChatMessages";

type Rows = ComponentType<ChatMessagesProps>;

let loaded: Rows | undefined;
let loading: Promise<Rows> | undefined;

/** Starts the load; later calls share it. */
export function loadMessageList(): Promise<Rows> {
  loading ??= loadCode(async () => (await import("./ChatMessages")).ChatMessages).then((rows) => (loaded = rows));
  return loading;
}

export function MessageList(props: ChatMessagesProps) {
  const [rows, setRows] = useState<{ Rows?: Rows; error?: string }>(() => ({ Rows: loaded }));
  useEffect(() => {
    if (rows.Rows || rows.error) return;
    let live = true;
    loadMessageList().then(
      (Rows) => live && setRows({ Rows }),
      (err: unknown) => live && setRows({ error: err instanceof Error ? err.message : String(err) }),
    );
    return () => {
      live = false;
    };
  }, [rows]);
  if (rows.error) return <p className="error-banner">{rows.error}</p>;
  return rows.Rows ? <rows.Rows {...props} /> : null;
}
