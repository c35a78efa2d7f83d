// The verification request: which files the model changed since its last check command,
// the project's own check commands, and the text that asks the model to run them.
import type { BackendFacade } from "../backend/types";

const DOC_EXTENSIONS = /\.(?:md|mdx|txt|rst|adoc|csv|log|svg)$/i;
const DOC_NAMES = /(?:^|[\\/])(?:LICENSE|\.gitignore)$/i;

const NOT_CHECK_START =
  /^(?:git|cat|type|echo|ls|dir|cd|grep|rg|findstr|head|tail|mkdir|rm|cp|mv|del|copy|move|touch)(?![\w-])/i;
const CHECK_WORD =
  /(?<![\w-])(?:test|tests|vitest|jest|mocha|pytest|phpunit|rspec|playwright|tsc|typecheck|type-check|check|lint|eslint|clippy|vet|build|compile|make|mvn|gradle|gradlew)(?![\w-])/i;

/** True when one piece of the line runs a test, build, lint or type check. */
export function isCheckCommand(line: string): boolean {
  return line.split(/&&|\|\||;|\||\n/).some((piece) => {
    const t = piece.trim();
    return !NOT_CHECK_START.test(t) && CHECK_WORD.test(t);
  });
}

export class VerificationTracker {
  readonly files = new Set<string>();

  get pending(): boolean {
    return this.files.size > 0;
  }

  wrote(path: string): void {
    if (!DOC_EXTENSIONS.test(path) && !DOC_NAMES.test(path)) this.files.add(path);
  }

  ran(line: string): void {
    if (isCheckCommand(line)) this.files.clear();
  }
}

const CHECK_FILES = [
  "package.json",
  "pnpm-lock.yaml",
  "yarn.lock",
  "bun.lock",
  "Cargo.toml",
  "src-tauri/Cargo.toml",
  "go.mod",
  "pyproject.toml",
  "pytest.ini",
] as const;

const SCRIPT_NAMES = ["typecheck", "type-check", "check", "lint", "test"];

function usableScript(text: string): boolean {
  return !text.includes("no test specified") && !/--watch(?!=false)/.test(text);
}

/** The project's check commands, found from its manifest files; never fails. */
export async function detectProjectChecks(backend: Pick<BackendFacade, "read">, root: string): Promise<string[]> {
  try {
    const texts = await Promise.all(CHECK_FILES.map((path) => backend.read(root, path).catch(() => null)));
    const file = (name: (typeof CHECK_FILES)[number]) => texts[CHECK_FILES.indexOf(name)];
    const checks: string[] = [];
    const manifest = file("package.json");
    if (manifest !== null) {
      let scripts: Record<string, unknown> | undefined;
      try {
        const parsed = JSON.parse(manifest) as { scripts?: unknown };
        scripts =
          parsed.scripts && typeof parsed.scripts === "object" ? (parsed.scripts as Record<string, unknown>) : {};
      } catch {
        scripts = undefined;
      }
      if (scripts) {
        const manager =
          file("pnpm-lock.yaml") !== null
            ? "pnpm"
            : file("yarn.lock") !== null
              ? "yarn"
              : file("bun.lock") !== null
                ? "bun"
                : "npm";
        for (const name of SCRIPT_NAMES) {
          const script = Object.prototype.hasOwnProperty.call(scripts, name) ? scripts[name] : undefined;
          if (typeof script === "string" && usableScript(script)) checks.push(`${manager} run ${name}`);
        }
      }
    }
    if (file("Cargo.toml") !== null) checks.push("cargo test");
    if (file("src-tauri/Cargo.toml") !== null) checks.push("cargo test --manifest-path src-tauri/Cargo.toml");
    if (file("go.mod") !== null) checks.push("go vet ./...", "go test ./...");
    if (file("pyproject.toml")?.includes("pytest") || file("pytest.ini") !== null) checks.push("python -m pytest");
    return checks;
  } catch {
    return [];
  }
}

export function verificationNudge(checks: string[]): string {
  return (
    "[Pelmora] Hai cambiato codice senza verificarlo dopo l'ultima modifica. Controlli del progetto: " +
    checks.map((c) => `\`${c}\``).join(", ") +
    ". Lancia quelli pertinenti e correggi gli errori dovuti alle tue modifiche, senza indebolire i test. Se l'utente non vuole che li lanci, o non riguardano ciò che hai cambiato, dillo. Poi riscrivi la risposta finale completa, con l'esito reale delle verifiche."
  );
}
