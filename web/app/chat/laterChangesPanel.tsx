// The panel of a chat's file changes (with its line diffs) is read the first time it opens,
// not with the first screen.
import type { ComponentProps } from "react";
import { laterView } from "../layout/laterView";
import type { ChangesPanel as Panel } from "./ChangesPanel";

type Props = ComponentProps<typeof Panel>;

const panel = laterView<Props>(
  async () => (await import("./ChangesPanel")).ChangesPanel,
  ({ message }) => (
    <aside className="changes-panel" role="alert">
      <p className="error-banner">{message}</p>
    </aside>
  ),
);

export const ChangesPanel = panel.View;
