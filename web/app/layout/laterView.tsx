// A part of the screen whose code is read the first time it is drawn, not with the first screen.
// While it loads nothing is drawn in its place; a load that fails draws `Failed` with the error
// (in Italian) instead, since a part that silently stays away would leave its work undone.
import { lazy, Suspense, type ComponentType } from "react";
import { loadCode } from "../../storage/codeLoad";

export interface LaterView<P extends object> {
  View: ComponentType<P>;
  /** Starts the load ahead of the first draw; later calls share it. */
  load(): Promise<ComponentType<P>>;
}

export function laterView<P extends object>(
  load: () => Promise<ComponentType<P>>,
  Failed: ComponentType<P & { message: string }>,
): LaterView<P> {
  let loading: Promise<ComponentType<P>> | undefined;
  const start = () => (loading ??= loadCode(load));
  const Loaded = lazy(async (): Promise<{ default: ComponentType<P> }> => {
    try {
      return { default: await start() };
    } catch (err) {
      const message = err instanceof Error ? err.message : String(err);
      return { default: (props: P) => <Failed {...props} message={message} /> };
    }
  });
  function View(props: P) {
    return (
      <Suspense fallback={null}>
        <Loaded {...props} />
      </Suspense>
    );
  }
  return { View, load: start };
}
