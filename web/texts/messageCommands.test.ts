// Texts shown to the user never name an npm script the project does not have.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { expect, it } from "vitest";
import { messages } from "./index";

function texts(value: unknown): string[] {
  if (typeof value === "string") return [value];
  if (typeof value === "object" && value !== null) return Object.values(value).flatMap(texts);
  return [];
}

it("names only npm scripts that exist", () => {
  const pkg = JSON.parse(readFileSync(fileURLToPath(new URL("../../package.json", import.meta.url)), "utf8")) as {
    scripts: Record<string, string>;
  };
  const named = texts(messages).flatMap((text) => [...text.matchAll(/npm run ([\w:-]+)/g)].map((m) => m[1]));
  expect(named.filter((name) => !(name in pkg.scripts))).toEqual([]);
});
