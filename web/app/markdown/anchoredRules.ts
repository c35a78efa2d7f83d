// Marked's rules all start with "^": each may match only at the head of the rest of the text.
// WebKit's regular expression engine runs some of them (counted groups, nested look-aheads)
// without its compiler, and that interpreter tries every later position too, where "^" fails:
// each try then reads the whole rest of the text, so a text of many paragraphs costs the square
// of its length. The same rules made sticky are tried at the head only, with the same matches.
import type { MarkedExtension, Rules, Tokenizer } from "marked";

/** Block rules that the interpreter runs over the rest of the text (measured in WebKit). */
export const ANCHORED_BLOCK_RULES = ["hr", "blockquote", "html", "table"] as const;
/** Inline rules of the same kind: the rest of a paragraph, read again at each inline token. */
export const ANCHORED_INLINE_RULES = ["url"] as const;

/** A rule tried at the text's head only; for a rule whose every branch starts with "^", the same matches. */
class HeadOnlyRule extends RegExp {
  constructor(rule: RegExp) {
    super(rule.source, rule.flags.includes("y") ? rule.flags : `${rule.flags}y`);
  }

  override exec(text: string): RegExpExecArray | null {
    this.lastIndex = 0;
    return super.exec(text);
  }
}

/**
 * Makes the lexer's named rules sticky. Marked hands each new lexer the shared rule sets; the
 * lexer's own `rules` object gets copies (made once per set), so the shared sets stay as they are.
 */
export function anchoredRules(): MarkedExtension {
  const copies = new WeakMap<object, object>();
  const ours = new WeakSet<object>();

  function copyOf<T extends Record<string, RegExp>>(set: T, names: readonly (keyof T)[]): T {
    if (ours.has(set)) return set;
    let copy = copies.get(set) as T | undefined;
    if (!copy) {
      copy = { ...set };
      for (const name of names) {
        const rule = set[name];
        if (rule instanceof RegExp && rule.source.startsWith("^") && !/[gmy]/.test(rule.flags))
          copy[name] = new HeadOnlyRule(rule) as T[keyof T];
      }
      copies.set(set, copy);
      ours.add(copy);
    }
    return copy;
  }

  // Runs before the named rules' own tokenizers, which then read the sticky copies.
  function anchor(tokenizer: Tokenizer): false {
    const rules: Rules = tokenizer.rules;
    rules.block = copyOf(rules.block, ANCHORED_BLOCK_RULES);
    rules.inline = copyOf(rules.inline, ANCHORED_INLINE_RULES);
    return false;
  }

  return {
    tokenizer: {
      hr() {
        return anchor(this);
      },
      blockquote() {
        return anchor(this);
      },
      html() {
        return anchor(this);
      },
      table() {
        return anchor(this);
      },
      url() {
        return anchor(this);
      },
    },
  };
}
