// Whether the arguments of sed and awk make them start another program or write a file: the
// e, w and W commands of a GNU sed script, editing in place, system() and extensions in awk.

/** "--name" or "--name=value" where name is a prefix (as GNU programs accept) of one of the options. */
function longOption(word: string, options: readonly string[]): boolean {
  if (!word.startsWith("--") || word.length < 3) return false;
  const given = word.slice(2).split("=")[0];
  return options.some((option) => option.startsWith(given));
}

const SED_FLAG_LETTERS = /^[gpiImMew0-9]*$/;

/**
 * True when one GNU sed script may run a program or write a file: the e, w and W commands
 * and the e and w flags of s. Anything not understood counts as running.
 */
export function sedScriptRunsOrWrites(script: string): boolean {
  let i = 0;
  const n = script.length;
  const skipBlanks = () => {
    while (i < n && /\s/.test(script[i])) i++;
  };
  // The text up to an unescaped delimiter; false when it never comes.
  const delimited = (delimiter: string): boolean => {
    for (; i < n; i++) {
      if (script[i] === "\\") i++;
      else if (script[i] === delimiter) {
        i++;
        return true;
      }
    }
    return false;
  };
  const address = (): boolean => {
    if (/[0-9]/.test(script[i] ?? "")) {
      while (/[0-9~]/.test(script[i] ?? "")) i++;
    } else if (script[i] === "$") {
      i++;
    } else if (script[i] === "/" || script[i] === "\\") {
      const delimiter = script[i] === "\\" ? script[i + 1] : "/";
      if (delimiter === undefined) return false;
      i += script[i] === "\\" ? 2 : 1;
      if (!delimited(delimiter)) return false;
      while (script[i] === "I" || script[i] === "M") i++;
    } else if (script[i] === "+" || script[i] === "~") {
      i++;
      while (/[0-9]/.test(script[i] ?? "")) i++;
    }
    return true;
  };

  for (;;) {
    skipBlanks();
    if (i >= n) return false;
    if (!address()) return true;
    if (script[i] === ",") {
      i++;
      if (!address()) return true;
    }
    skipBlanks();
    if (script[i] === "!") {
      i++;
      skipBlanks();
    }
    const command = script[i++];
    switch (command) {
      case "{":
      case "}":
        continue;
      case "#":
        return false;
      case "s": {
        const delimiter = script[i++];
        if (delimiter === undefined || delimiter === "\\" || delimiter === "\n") return true;
        if (!delimited(delimiter) || !delimited(delimiter)) return true;
        const flags = /^[^\s}]*/.exec(script.slice(i))![0];
        if (!SED_FLAG_LETTERS.test(flags) || /[ew]/.test(flags)) return true;
        i += flags.length;
        continue;
      }
      case "y": {
        const delimiter = script[i++];
        if (delimiter === undefined || delimiter === "\\" || !delimited(delimiter) || !delimited(delimiter))
          return true;
        continue;
      }
      // Text, labels and file names run to the end of the script.
      case "a":
      case "i":
      case "c":
      case "b":
      case "t":
      case "T":
      case ":":
      case "r":
      case "R":
        return false;
      case "q":
      case "Q":
      case "l":
      case "L":
        skipBlanks();
        while (/[0-9]/.test(script[i] ?? "")) i++;
        continue;
      case "p":
      case "P":
      case "d":
      case "D":
      case "n":
      case "N":
      case "g":
      case "G":
      case "h":
      case "H":
      case "x":
      case "=":
      case "z":
      case "F":
        continue;
      default:
        // e, w, W and anything unknown.
        return true;
    }
  }
}

export function sedRunsOrWrites(args: string[]): boolean {
  const scripts: string[] = [];
  let fromOptions = false;
  let operands = false;
  const plain: string[] = [];
  for (let k = 0; k < args.length; k++) {
    const word = args[k];
    if (operands || !word.startsWith("-") || word === "-") {
      plain.push(word);
      continue;
    }
    if (word === "--") {
      operands = true;
      continue;
    }
    if (word.startsWith("--")) {
      if (longOption(word, ["in-place", "file"])) return true;
      if (longOption(word, ["expression"])) {
        const eq = word.indexOf("=");
        const script = eq >= 0 ? word.slice(eq + 1) : args[++k];
        if (script === undefined) return true;
        scripts.push(script);
        fromOptions = true;
        continue;
      }
      if (longOption(word, ["line-length"]) && !word.includes("=")) k++;
      continue;
    }
    for (let j = 1; j < word.length; j++) {
      const letter = word[j];
      if ("nrEsuz".includes(letter)) continue;
      if (letter === "e" || letter === "l") {
        const value = j + 1 < word.length ? word.slice(j + 1) : args[++k];
        if (value === undefined) return true;
        if (letter === "e") {
          scripts.push(value);
          fromOptions = true;
        }
        break;
      }
      // -i edits in place, -f reads the script from a file; others are unknown.
      return true;
    }
  }
  if (!fromOptions) {
    if (plain.length === 0) return true;
    scripts.push(plain[0]);
  }
  return scripts.some(sedScriptRunsOrWrites);
}

export function awkRunsOrWrites(args: string[]): boolean {
  let program: string | undefined;
  for (let k = 0; k < args.length; k++) {
    const word = args[k];
    if (program === undefined && word.startsWith("-") && word !== "-" && word !== "--") {
      if (word.startsWith("--")) {
        if (longOption(word, ["field-separator", "assign"])) {
          if (!word.includes("=")) k++;
          continue;
        }
        if (longOption(word, ["source"])) {
          program = word.includes("=") ? word.slice(word.indexOf("=") + 1) : args[++k];
          if (program === undefined) return true;
          continue;
        }
        return true;
      }
      const letter = word[1];
      if (letter === "F" || letter === "v") {
        if (word.length === 2) k++;
        continue;
      }
      if (letter === "e") {
        program = word.length > 2 ? word.slice(2) : args[++k];
        if (program === undefined) return true;
        continue;
      }
      // -f reads the program from a file, -l and -i load code, -o, -p and -d write files.
      return true;
    }
    if (word === "--") continue;
    if (program === undefined) {
      program = word;
      break;
    }
  }
  if (program === undefined) return true;
  return /system|@load|@include|\|/.test(program);
}
