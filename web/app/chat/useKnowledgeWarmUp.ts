// The open chat's knowledge base is read into the index as soon as the chat shows, not after the
// question, so that the first question does not wait for a large base to be read (the index
// worker does the work).
import { useEffect } from "react";
import type { TurnServices } from "../../chat/chatTurn";

export function useKnowledgeWarmUp(services: TurnServices, knowledgeId: string | undefined): void {
  useEffect(() => {
    if (knowledgeId) void services.knowledge?.open(services.backend, knowledgeId).catch(() => undefined);
  }, [services, knowledgeId]);
}
