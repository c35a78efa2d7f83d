// ARCHITECTURE.md stays true to the tree: every path it quotes in backticks is a tracked file or
// folder (or matches one, for a pattern), and every other quoted name is found in some tracked file.
// Placeholders (`<name>`), build outputs and protocol texts are not names and are skipped.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

// A path, not a URL's (a folder name with a space is "%20" in the latter).
const root = fileURLToPath(new URL("..", import.meta.url));
const files = execFileSync("git", ["ls-files", "-z"], { cwd: root, encoding: "utf8" }).split("\0").filter(Boolean);
const folders = new Set(
  files.flatMap((file) =>
    file
      .split("/")
      .slice(0, -1)
      .map((_, i, parts) => parts.slice(0, i + 1).join("/")),
  ),
);
const corpus = files
  .filter(
    (file) => file !== "ARCHITECTURE.md" && !/\.(png|ico|icns|jpe?g|gif|woff2?|ttf|pdf|docx|br|gz|zip)$/.test(file),
  )
  .map((file) => readFileSync(root + file, "latin1"))
  .join("\n");

const topFolders = new Set(files.map((file) => file.split("/")[0]));
const generated = /^(build|dist|node_modules)\b|\bbridge_surface\.h$/;

function isPath(name) {
  return !/\s/.test(name) && (topFolders.has(name.split("/")[0]) || (/\//.test(name) && /\.\w+$/.test(name)));
}

function patternOf(path) {
  const escaped = path.replace(/[.+^${}()|[\]\\]/g, "\\$&");
  return new RegExp(
    "^" +
      escaped
        .replace(/\*\*\//g, "(.*/)?")
        .replace(/\*/g, "[^/]*")
        .replace(/<[^>]*>/g, "[^/]+") +
      "$",
  );
}

function pathFound(name) {
  const path = name.replace(/\/$/, "");
  if (generated.test(path)) return true;
  // A short path ("shell/assets.cpp") names the file under whichever module folder holds it.
  const pattern = patternOf(path);
  const tail = new RegExp(pattern.source.replace(/^\^/, "(^|/)"));
  return [...files, ...folders].some((entry) => pattern.test(entry) || tail.test(entry));
}

function nameFound(name) {
  if (corpus.includes(name)) return true;
  // "Dispatcher::run_call", "sys_error(call, errno)", "Reply{Json}": each word of it is there.
  const words = name.replace(/<[^>]*>|…/g, " ").match(/[A-Za-z_][\w-]{2,}/g) ?? [];
  return words.length > 0 && words.every((word) => corpus.includes(word));
}

const text = readFileSync(root + "ARCHITECTURE.md", "utf8");
const names = new Set([...text.matchAll(/`([^`\n]+)`/g)].map((match) => match[1]));
const missing = [...names].filter((name) => (isPath(name) ? !pathFound(name) : !nameFound(name)));
for (const name of missing) console.error(`ARCHITECTURE.md names \`${name}\`, which the tree does not have`);
if (missing.length > 0) process.exit(1);
console.log(`ARCHITECTURE.md: ${names.size} names, all in the tree`);
