// A file's identity as the program's file commands give it (device, inode, size, modification
// and change times in nanoseconds), for the test facade and for harnesses that lay out a data
// folder as the program would have left it.
import type { BigIntStats } from "node:fs";

export function fileIdentity(st: BigIntStats): string {
  return `${st.dev}:${st.ino}:${st.size}:${st.mtimeNs}:${st.ctimeNs}`;
}
