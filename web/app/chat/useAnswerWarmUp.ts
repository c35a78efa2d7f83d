// What the first answer of the open chat needs is prepared as soon as the chat shows, not after
// the question: the Markdown renderer's libraries are loaded (evaluating them is one long task),
// and the chat's knowledge base is read into the index (the index worker does that work).
import { useEffect } from "react";
import type { TurnServices } from "../../chat/chatTurn";
import { preloadMarkdown } from "../markdown";

export function useAnswerWarmUp(services: TurnServices, knowledgeId: string | undefined): void {
  useEffect(() => preloadMarkdown(), []);
  useEffect(() => {
    if (knowledgeId) void services.knowledge?.open(services.backend, knowledgeId).catch(() => undefined);
  }, [services, knowledgeId]);
}
