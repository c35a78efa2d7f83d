// "fs" with a globSync that fails when called: see older-node.mjs.
import fs from "node:fs";

export * from "node:fs";
export default fs;

export function globSync() {
  throw new Error("globSync needs Node 22 or later");
}
