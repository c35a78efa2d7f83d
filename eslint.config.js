// Lint for the page (web/), its tests (tests/) and the benchmarks' scripts (bench/).
//
// The linters are installed in tools/lint (see its package.json for why), so they are loaded
// from there. Run with `make lint`.
import { createRequire } from "node:module";

const require = createRequire(new URL("./tools/lint/package.json", import.meta.url));
const { defineConfig } = require("eslint/config");
const js = require("@eslint/js");
const globals = require("globals");
const tseslint = require("typescript-eslint");
const { importX, createNodeResolver } = require("eslint-plugin-import-x");

// The page's folders from the bottom up. A folder may import only the folders listed for it;
// web/app (the screens) may import all of them and nothing imports web/app.
const layers = {
  // The scripts the native shell injects into its web views run alone, before any page.
  injected: [],
  backend: [],
  texts: [],
  storage: ["backend/types.ts", "backend/errors.ts", "backend/recordVersion.ts", "backend/readBounds.ts", "texts"],
  provider: ["storage", "backend", "texts"],
  mcp: ["provider", "storage", "backend", "texts"],
  tools: ["mcp", "provider", "storage", "backend", "texts"],
  engine: ["tools", "mcp", "provider", "storage", "backend", "texts"],
  chat: ["engine", "tools", "mcp", "provider", "storage", "backend", "texts"],
  outbox: ["backend", "texts"],
  telegram: ["outbox", "chat", "engine", "tools", "mcp", "provider", "storage", "backend", "texts"],
  headless: ["telegram", "outbox", "chat", "engine", "tools", "mcp", "provider", "storage", "backend", "texts"],
};
const pageFolders = [
  "backend",
  "chat",
  "engine",
  "headless",
  "injected",
  "mcp",
  "outbox",
  "provider",
  "storage",
  "telegram",
  "texts",
  "tools",
];

const zones = [
  ...Object.entries(layers).map(([folder, allowed]) => ({
    target: `./web/${folder}`,
    from: "./web",
    except: [`./${folder}`, ...allowed.map((name) => `./${name}`)],
    message: `web/${folder} may import only ${[folder, ...allowed].map((n) => `web/${n}`).join(", ")}.`,
  })),
  {
    target: [...pageFolders.map((folder) => `./web/${folder}`), "./tests", "./bench"],
    from: "./web/app",
    message: "Only the screens import web/app; move what others need below it.",
  },
  // The raw command call to the shell: the facade (web/backend) wraps it for everyone else, and
  // only the start-up paths (the task question of start-up, the headless run, the Telegram job)
  // use it directly.
  {
    target: [
      "./web/!(backend|headless|telegram)/**",
      "./web/headless/!(runner.ts|cliJob.ts)",
      "./web/telegram/!(telegramApi.ts)",
    ],
    from: "./web/backend/shell.ts",
    message: "Call the shell through the facade (web/backend), not its raw transport.",
  },
];

export default defineConfig(
  {
    ignores: [
      "**/node_modules/**",
      ".tools/**",
      "dist/**",
      "dist-*/**",
      "build/**",
      "build-*/**",
      "native/**",
      "test-results/**",
      "tools/lint/**",
      "tests/e2e/bridge-page/**",
    ],
  },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    files: ["**/*.{ts,tsx,js,mjs}"],
    plugins: { "import-x": importX },
    settings: {
      "import-x/resolver-next": [createNodeResolver({ extensions: [".ts", ".tsx", ".js", ".mjs", ".json"] })],
    },
    rules: {
      "import-x/no-restricted-paths": ["error", { zones }],
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
      // Control characters in patterns are deliberate here: names, terminal output and wire text are cleaned of them.
      "no-control-regex": "off",
    },
  },
  {
    // Logic modules run in Node under Vitest: no React outside the screens and the entry.
    files: ["web/**/*.{ts,tsx}"],
    ignores: ["web/app/**", "web/main.tsx"],
    rules: {
      "no-restricted-imports": [
        "error",
        { patterns: [{ regex: "^react(-dom)?(/.*)?$", message: "React belongs to the screens (web/app)." }] },
      ],
    },
  },
  {
    // The data folder's records know no page: what waits for a frame or touches the document
    // is the screens' own, handed to storage as a service.
    files: ["web/storage/**/*.ts"],
    ignores: ["web/storage/**/*.test.ts"],
    rules: {
      "no-restricted-globals": [
        "error",
        ...["document", "window", "requestAnimationFrame", "cancelAnimationFrame", "getComputedStyle"].map((name) => ({
          name,
          message: "The DOM belongs to the screens (web/app); take what you need as a parameter.",
        })),
      ],
    },
  },
  {
    // Logic stays in functions a reader can hold: a longer one is split into named steps over
    // a state object. Tests (their describe blocks group cases) and the screens' components
    // (their length is mostly markup) are outside the rule. The exceptions: the composition
    // root and the desktop facade, which are tables of what they put together.
    files: ["web/**/*.ts"],
    ignores: ["web/**/*.test.ts", "web/app/state/controller.ts", "web/backend/desktop.ts"],
    rules: { "max-lines-per-function": ["error", { max: 60, skipBlankLines: true, skipComments: true }] },
  },
  {
    // Plain JavaScript here runs in Node (the config, benchmark drivers, test servers).
    files: ["**/*.{js,mjs}"],
    languageOptions: { globals: globals.node },
  },
);
