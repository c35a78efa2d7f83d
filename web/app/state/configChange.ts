// A settings save made on top of the saves before it. A caller builds the whole new settings
// from the state it saw; when an earlier save is still being written, that state lacks the
// earlier change. So what the caller changed (against the state it saw) is laid over the
// settings as the earlier saves left them: nested objects key by key, anything else whole.
import type { AppConfig } from "../../storage/config";

type Plain = Record<string, unknown>;

const isPlain = (value: unknown): value is Plain =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

function lay(current: Plain, base: Plain, next: Plain): Plain {
  const out: Plain = { ...current };
  for (const key of new Set([...Object.keys(base), ...Object.keys(next)])) {
    const was = base[key];
    const wanted = next[key];
    if (same(was, wanted)) continue;
    if (isPlain(was) && isPlain(wanted) && isPlain(out[key])) out[key] = lay(out[key] as Plain, was, wanted);
    else if (wanted === undefined) delete out[key];
    else out[key] = wanted;
  }
  return out;
}

/** `next`'s changes against `base` (the settings its caller saw) laid over `current`. */
export function layConfigChange(current: AppConfig, base: AppConfig, next: AppConfig): AppConfig {
  if (current === base) return next;
  return lay(current as unknown as Plain, base as unknown as Plain, next as unknown as Plain) as unknown as AppConfig;
}
