// The page's error line and information line, both cleared when another chat is shown.
import { useEffect, useState } from "react";

export interface PageLines {
  error: string | null;
  info: string | null;
  showError(text: string | null): void;
  showInfo(text: string | null): void;
}

export function usePageLines(chatId: string): PageLines {
  const [error, showError] = useState<string | null>(null);
  const [info, showInfo] = useState<string | null>(null);
  useEffect(() => {
    showError(null);
    showInfo(null);
  }, [chatId]);
  return { error, info, showError, showInfo };
}
