// The screens of the main area, one per view, and the panels the frame shows around them.
// A screen plugs in by replacing its line here; each is a component without arguments that
// reads the state through `useApp`.
import type { ComponentType } from "react";
import type { AppView } from "../state/types";
import { SettingsPage } from "../settings/SettingsPage";
import { ChatPage } from "../chat/ChatPage";
import { AssistantsPage } from "../pages/AssistantsPage";
import { KnowledgePage } from "../pages/KnowledgePage";
import { McpPage } from "../pages/McpPage";
import { MemoryPage } from "../pages/MemoryPage";
import { ProvidersPage } from "../pages/ProvidersPage";
import { SkillsPage } from "../pages/SkillsPage";
import { TasksPage } from "../pages/TasksPage";
import { SpacePanel as WorkspacePanel } from "../workspace/SpacePanel";
import { UpdateCard as UpdateOfferCard } from "./UpdateCard";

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
