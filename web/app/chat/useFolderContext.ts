// What the chat's work folder brings: its custom commands and its AGENTS.md files, read again
// when the folder changes. A turn may report the AGENTS.md files it loaded, hence the setter.
// An empty answer where the context is already empty keeps it as it is: the page is not drawn
// again for nothing (at start-up that second drawing held the first screen back).
import { useEffect, useState } from "react";
import type { AgentsFile, BackendFacade } from "../../backend/types";
import { loadCustomCommands, type CustomCommand } from "../../chat/customCommands";

export interface FolderContext {
  commands: readonly CustomCommand[];
  agents: readonly AgentsFile[];
  setAgents(files: AgentsFile[]): void;
}

/** The new list, or the one in place when both are empty. */
function keptIfEmpty<T>(found: T[]): (now: T[]) => T[] {
  return (now) => (found.length === 0 && now.length === 0 ? now : found);
}

export function useFolderContext(backend: BackendFacade, workFolder: string | undefined): FolderContext {
  const [commands, setCommands] = useState<CustomCommand[]>([]);
  const [agents, setAgents] = useState<AgentsFile[]>([]);
  useEffect(() => {
    let current = true;
    loadCustomCommands(backend, workFolder).then(
      (found) => current && setCommands(keptIfEmpty(found)),
      () => undefined,
    );
    if (workFolder)
      backend.findAgentsMd(workFolder).then(
        (found) => current && setAgents(keptIfEmpty(found)),
        () => current && setAgents(keptIfEmpty<AgentsFile>([])),
      );
    else setAgents(keptIfEmpty<AgentsFile>([]));
    return () => {
      current = false;
    };
  }, [backend, workFolder]);
  return { commands, agents, setAgents };
}
