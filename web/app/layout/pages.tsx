// The screens of the main area, one per view, and the panels the frame shows around them.
// A screen plugs in by replacing its line here; each is a component without arguments that
// reads the state through `useApp`.
import { lazy, Suspense, type ComponentType } from "react";
import type { AppView } from "../state/types";
import { ChatPage } from "../chat/ChatPage";

/** A screen loaded the first time it is shown: the first screen does not carry the others. */
function later(load: () => Promise<ComponentType>): ComponentType {
  const Loaded = lazy(async () => ({ default: await load() }));
  return function LaterScreen() {
    return (
      <Suspense fallback={null}>
        <Loaded />
      </Suspense>
    );
  };
}

const SettingsPage = later(async () => (await import("../settings/SettingsPage")).SettingsPage);
const AssistantsPage = later(async () => (await import("../pages/AssistantsPage")).AssistantsPage);
const KnowledgePage = later(async () => (await import("../pages/KnowledgePage")).KnowledgePage);
const McpPage = later(async () => (await import("../pages/McpPage")).McpPage);
const MemoryPage = later(async () => (await import("../pages/MemoryPage")).MemoryPage);
const ProvidersPage = later(async () => (await import("../pages/ProvidersPage")).ProvidersPage);
const SkillsPage = later(async () => (await import("../pages/SkillsPage")).SkillsPage);
const TasksPage = later(async () => (await import("../pages/TasksPage")).TasksPage);
const WorkspacePanel = later(async () => (await import("../workspace/SpacePanel")).SpacePanel);
const UpdateOfferCard = later(async () => (await import("./UpdateCard")).UpdateCard);

export const PAGES: Record<AppView, ComponentType> = {
  chat: ChatPage,
  assistants: AssistantsPage,
  knowledge: KnowledgePage,
  skills: SkillsPage,
  tasks: TasksPage,
  memory: MemoryPage,
  mcp: McpPage,
  providers: ProvidersPage,
  settings: SettingsPage,
};

/** The update offer above the screen (shown when the state holds one). */
export const UpdateCard: ComponentType = UpdateOfferCard;

/** The workspace settings panel (shown while `spacePanel` names a workspace). */
export const SpacePanel: ComponentType = WorkspacePanel;
