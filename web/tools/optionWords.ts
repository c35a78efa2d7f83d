// How programs read their own words: the program a word names, GNU long options given by a
// prefix, bundles of short options, and where options stop.

/** The program a word names: its last path piece, without ".exe". */
export function programName(word: string): string {
  return word.slice(word.lastIndexOf("/") + 1).replace(/\.exe$/i, "");
}

/** "--name" or "--name=value" where name is the start of one of the options (GNU accepts that). */
export function longPrefix(word: string, options: readonly string[], shortest = 1): boolean {
  if (!word.startsWith("--")) return false;
  const given = word.slice(2).split("=")[0];
  return given.length >= shortest && options.some((option) => option.startsWith(given));
}

/** A bundle of short options ("-rf") holding one of the letters. */
export function cluster(word: string, letters: string): boolean {
  if (!word.startsWith("-") || word.startsWith("--") || word.length < 2) return false;
  for (let i = 1; i < word.length; i++) if (letters.includes(word[i])) return true;
  return false;
}

/** The words before a "--", where options stop. */
export function optionWords(args: readonly string[]): string[] {
  const end = args.indexOf("--");
  return end < 0 ? [...args] : args.slice(0, end);
}
