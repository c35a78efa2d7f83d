// Code given inline to an interpreter (python -c, node -e, perl -e, ruby -e, php -r, awk, a
// here-document on its input) is not shell: it is destructive when it names an API that deletes,
// renames, writes or truncates files, starts a process or runs code, or when it builds a name,
// a module or a command at run time (escapes, character codes, decoding, reflection), since what
// that builds cannot be read.

import { awkProgramActs } from "./awkProgram";

const SHARED_DYNAMIC =
  /\\x[0-9a-f]{2}|\\u[0-9a-f{]|\\[0-7]{3}|base64|b64decode|atob\s*\(|fromhex|rot13|reverse|\[::-1\]/i;

const PYTHON =
  /\b(?:os\s*\.\s*(?:remove|unlink|rmdir|removedirs|rename|renames|replace|truncate|ftruncate|system|popen|exec\w*|spawn\w*|posix_spawn\w*|fork\w*|kill\w*|open|chmod|chown|link|symlink|makedirs|mkdir|write|dup2)|shutil|subprocess|pty|multiprocessing|ctypes|cffi|importlib|__import__|eval|exec|compile|getattr|setattr|globals|vars|locals|__builtins__|__dict__|__class__|__subclasses__|open|unlink|remove|removedirs|rmdir|rename|replace|system|popen|kill|fork|write_text|write_bytes|touch|truncate|chr|codecs|pickle|marshal|signal|tempfile|sqlite3|socket|urllib|http|requests|pathlib|io|fileinput|zipfile|tarfile)\b/;

const NODE =
  /\b(?:fs|rm|rmSync|rmdir|rmdirSync|unlink|unlinkSync|rename|renameSync|writeFile\w*|appendFile\w*|truncate\w*|createWriteStream|open|openSync|copyFile\w*|cp|cpSync|child_process|exec\w*|spawn\w*|fork|process|eval|Function|require|import|globalThis|global|Reflect|Proxy|constructor|fromCharCode|fromCodePoint|Buffer|Deno|Bun|vm|worker_threads|wasi|net|http|https)\b/;

const PERL =
  /\b(?:unlink|rmdir|rmtree|remove_tree|rename|truncate|open|sysopen|system|exec|fork|kill|qx|eval|do|require|use|chr|pack|unpack|syscall|glob|File|IO|POSIX|chmod|chown|link|symlink|mkdir|utime|dbmopen)\b|`|\bs\W.*\W[a-z]*e[a-z]*\b|<\s*\$/;

const RUBY =
  /\b(?:File|FileUtils|Dir|IO|Kernel|Process|Open3|PTY|system|exec|spawn|fork|popen|eval|instance_eval|class_eval|module_eval|send|public_send|__send__|method|const_get|define_method|require|require_relative|load|open|syscall|chr|pack|unpack|ObjectSpace|binding|Pathname|Tempfile|Socket|Net)\b|`|%x/;

const PHP =
  /\b(?:unlink|rmdir|rename|file_put_contents|fopen|fwrite|ftruncate|copy|tempnam|tmpfile|touch|chmod|chown|symlink|link|mkdir|system|exec|shell_exec|passthru|popen|proc_open|pcntl_\w+|eval|assert|create_function|call_user_func\w*|preg_replace|include|include_once|require|require_once|chr|pack|hex2bin|base64_decode|str_rot13|strrev|ReflectionFunction|SplFileObject|mail|putenv|ini_set|dl|ffi|FFI)\b|`|\$\$|\$\w+\s*\(/i;

const LUA = /\b(?:os|io|load|loadstring|dofile|loadfile|require|debug|package|string\.char)\b/;

const TCL = /\b(?:exec|file|open|eval|source|load|subst|uplevel|interp|socket)\b|\[/;

const RSCRIPT =
  /\b(?:system\w*|file\.\w+|unlink|eval|parse|source|do\.call|get|Sys\.\w+|pipe|sink|write\w*|save\w*|shell\w*|download\.file)\b/;

/** The detector for each interpreter's code; a language not here runs nothing the guard can read. */
const LANGUAGES: Record<string, RegExp> = {
  python: PYTHON,
  python2: PYTHON,
  python3: PYTHON,
  pypy: PYTHON,
  pypy3: PYTHON,
  node: NODE,
  nodejs: NODE,
  deno: NODE,
  bun: NODE,
  perl: PERL,
  ruby: RUBY,
  irb: RUBY,
  php: PHP,
  lua: LUA,
  luajit: LUA,
  tclsh: TCL,
  wish: TCL,
  rscript: RSCRIPT,
};

const AWKS = new Set(["awk", "gawk", "mawk", "nawk"]);

/** True when the interpreter's code is read by rules of its own here. */
export function hasLanguageRules(interpreter: string): boolean {
  return Object.hasOwn(LANGUAGES, interpreter) || AWKS.has(interpreter);
}

/** True when this interpreter's inline code may delete, write, start a process, or build what it runs at run time. */
export function inlineCodeDestroys(interpreter: string, code: string): boolean {
  if (AWKS.has(interpreter)) return awkProgramActs(code);
  const language = Object.hasOwn(LANGUAGES, interpreter) ? LANGUAGES[interpreter] : undefined;
  if (language === undefined) return true;
  return SHARED_DYNAMIC.test(code) || language.test(code);
}

/** The short options that take the inline code, per interpreter (perl and ruby bundle them: -lne). */
const CODE_OPTIONS: Record<string, { short: string; long: string[] }> = {
  python: { short: "c", long: [] },
  node: { short: "ep", long: ["--eval", "--print"] },
  bun: { short: "ep", long: ["--eval", "--print"] },
  perl: { short: "eE", long: [] },
  ruby: { short: "e", long: [] },
  php: { short: "rRBE", long: [] },
  lua: { short: "e", long: [] },
  rscript: { short: "e", long: [] },
};

export interface InlineCode {
  /** The code given in options or as the program text (awk). */
  code: { text: string; known: boolean }[];
  /** A script file is named: the code comes from it, not from the standard input. */
  file: boolean;
}

/** The inline code an interpreter is given on its command line. */
export function inlineCodeOf(interpreter: string, args: { text: string; known: boolean }[]): InlineCode {
  if (/awk$/.test(interpreter)) return awkCodeOf(args);
  // deno eval CODE; deno's other subcommands run files.
  if (interpreter === "deno") {
    const at = args.findIndex((w) => !w.text.startsWith("-"));
    if (at >= 0 && args[at].text === "eval") {
      const code = args.slice(at + 1).find((w) => !w.text.startsWith("-"));
      return { code: [code ?? { text: "", known: false }], file: false };
    }
    return { code: args.some((w) => !w.known) ? [{ text: "", known: false }] : [], file: true };
  }
  const family = interpreter.replace(/^(python|pypy)\d*$/, "python").replace(/^nodejs$/, "node");
  const options = CODE_OPTIONS[family] ?? { short: "", long: [] };
  const code: InlineCode["code"] = [];
  for (let i = 0; i < args.length; i++) {
    const w = args[i];
    if (!w.known) return { code: [...code, w], file: true };
    if (w.text === "--" || w.text === "-") return { code, file: w.text === "--" && i + 1 < args.length };
    const long = options.long.find((l) => w.text === l || w.text.startsWith(`${l}=`));
    if (long !== undefined) {
      code.push(
        w.text.includes("=")
          ? { ...w, text: w.text.slice(long.length + 1) }
          : (args[++i] ?? { text: "", known: false }),
      );
      continue;
    }
    if (/^-[^-]/.test(w.text)) {
      const at = [...w.text.slice(1)].findIndex((c) => options.short.includes(c));
      if (at >= 0) {
        const rest = w.text.slice(at + 2);
        code.push(rest !== "" ? { ...w, text: rest } : (args[++i] ?? { text: "", known: false }));
      }
      continue;
    }
    if (w.text.startsWith("-")) continue;
    // The first operand is a script file, unless code was given.
    return { code, file: code.length === 0 };
  }
  return { code, file: false };
}

/** awk's program: the first operand, or -e/--source texts; -f names a program file. */
function awkCodeOf(args: { text: string; known: boolean }[]): InlineCode {
  const code: InlineCode["code"] = [];
  let file = false;
  for (let i = 0; i < args.length; i++) {
    const w = args[i];
    if (!w.known) return { code: [...code, w], file };
    if (w.text === "--") {
      if (code.length === 0 && !file && i + 1 < args.length) code.push(args[i + 1]);
      return { code, file };
    }
    const value = () =>
      w.text.length > 2 && !w.text.startsWith("--")
        ? { ...w, text: w.text.slice(2) }
        : (args[++i] ?? { text: "", known: false });
    if (/^-[Fv]/.test(w.text) || /^--(?:field-separator|assign)$/.test(w.text)) value();
    else if (/^-f/.test(w.text) || w.text === "--file") {
      value();
      file = true;
    }
    // A library of functions or an extension: the program is still the first operand.
    else if (/^-[il]/.test(w.text) || /^--(?:include|load)$/.test(w.text)) value();
    else if (/^-e/.test(w.text) || w.text === "--source") code.push(value());
    else if (w.text.startsWith("-") && w.text !== "-") continue;
    else {
      if (code.length === 0 && !file) code.push(w);
      return { code, file };
    }
  }
  return { code, file };
}
