// What the chat's work folder brings: its custom commands and its AGENTS.md files, read again
// when the folder changes. A turn may report the AGENTS.md files it loaded, hence the setter.
import { useEffect, useState } from "react";
import type { AgentsFile, BackendFacade } from "../../backend/types";
import { loadCustomCommands, type CustomCommand } from "../../chat/customCommands";

export interface FolderContext {
  commands: readonly CustomCommand[];
  agents: readonly AgentsFile[];
  setAgents(files: AgentsFile[]): void;
}

export function useFolderContext(backend: BackendFacade, workFolder: string | undefined): FolderContext {
  const [commands, setCommands] = useState<CustomCommand[]>([]);
  const [agents, setAgents] = useState<AgentsFile[]>([]);
  useEffect(() => {
    let current = true;
    loadCustomCommands(backend, workFolder).then(
      (found) => current && setCommands(found),
      () => undefined,
    );
    if (workFolder)
      backend.findAgentsMd(workFolder).then(
        (found) => current && setAgents(found),
        () => current && setAgents([]),
      );
    else setAgents([]);
    return () => {
      current = false;
    };
  }, [backend, workFolder]);
  return { commands, agents, setAgents };
}
