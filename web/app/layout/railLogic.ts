// The rail's views, the order used and the reordering by drag or keyboard.
import { featureFlags, type AppConfig } from "../../storage/config";
import { mergeOrder, moveItem } from "../../storage/layout";
import { messages } from "../../texts/index";
import type { AppView } from "../state/types";
import { VIEW_FEATURE } from "../state/types";
import type { IconName } from "./icons";

export type RailView = Exclude<AppView, "chat" | "settings">;

export const RAIL_VIEWS: readonly { view: RailView; label: string; icon: IconName }[] = [
  { view: "assistants", label: messages.nav.assistants, icon: "bot" },
  { view: "knowledge", label: messages.nav.knowledge, icon: "book" },
  { view: "skills", label: messages.nav.skills, icon: "puzzle" },
  { view: "tasks", label: messages.nav.tasks, icon: "clock" },
  { view: "memory", label: messages.nav.memory, icon: "brain" },
  { view: "mcp", label: messages.nav.mcp, icon: "server" },
  { view: "providers", label: messages.nav.providers, icon: "plug" },
];

/** Vertical movement that turns a press on a view into a drag. */
export const DRAG_THRESHOLD = 6;

/** The full order: the saved names that exist, then the others in default order. */
export function railOrder(config: AppConfig): RailView[] {
  return mergeOrder(
    config.railOrder,
    RAIL_VIEWS.map((v) => v.view),
  ) as RailView[];
}

/** The views of the order whose feature is on. */
export function shownViews(order: readonly RailView[], config: AppConfig): RailView[] {
  const flags = featureFlags(config);
  return order.filter((view) => {
    const feature = VIEW_FEATURE[view];
    return feature === undefined || flags[feature];
  });
}

/** The view a drag points at: the first whose bottom edge plus 2 pixels lies below the pointer, else the last. */
export function dragTarget(pointerY: number, buttons: readonly { view: RailView; bottom: number }[]): RailView {
  return (buttons.find((b) => b.bottom + 2 > pointerY) ?? buttons[buttons.length - 1]).view;
}

/** The order after Alt+Arrow on a view: one place up or down among the shown views. */
export function keyboardMove(
  order: readonly RailView[],
  shown: readonly RailView[],
  view: RailView,
  direction: -1 | 1,
): RailView[] | undefined {
  const at = shown.indexOf(view);
  const neighbour = shown[at + direction];
  if (at < 0 || neighbour === undefined) return undefined;
  return direction < 0 ? moveItem(order, view, neighbour) : moveItem(order, neighbour, view);
}
