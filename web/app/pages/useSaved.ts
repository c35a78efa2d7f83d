// "Salvato" on a save button until the next edit.
import { useState } from "react";

export function useSavedFlag(): [boolean, () => void, () => void] {
  const [saved, setSaved] = useState(false);
  return [saved, () => setSaved(true), () => setSaved(false)];
}
