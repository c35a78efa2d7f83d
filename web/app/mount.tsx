import { createRoot } from "react-dom/client";
import { Placeholder } from "./Placeholder";

export function mountApp(root: HTMLElement): void {
  createRoot(root).render(<Placeholder />);
}
