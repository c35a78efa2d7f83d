// A regular-expression search that takes time linear in the text: the destructive patterns run
// over every command line, and the page's backtracking engine needs seconds for some of them on
// a line of a few kilobytes ("git reset x " repeated). The subset is what those patterns use:
// literals, classes, \s \S \w \W \d \b, groups, alternation, ? * +, ^ and $ (whole text), and
// the ignore-case flag (several patterns, each with its own flags, may be searched at once); its meaning is ECMAScript's (without the "u" flag). The search runs as a
// lazily built deterministic automaton over the compiled states.

type Predicate = (code: number) => boolean;

type Node =
  | { kind: "char"; test: Predicate }
  | { kind: "seq"; items: Node[] }
  | { kind: "alt"; options: Node[] }
  | { kind: "repeat"; item: Node; min: 0 | 1; many: boolean }
  | { kind: "assert"; what: "start" | "end" | "boundary" };

const SPACE = new Set([
  0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0xa0, 0x1680, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000, 0xfeff,
]);

export function isSpace(code: number): boolean {
  return SPACE.has(code) || (code >= 0x2000 && code <= 0x200a);
}

export function isWordCode(code: number): boolean {
  return (
    (code >= 0x30 && code <= 0x39) || (code >= 0x41 && code <= 0x5a) || (code >= 0x61 && code <= 0x7a) || code === 0x5f
  );
}

/** ECMAScript's case folding without "u" only ever pairs ASCII letters with each other. */
function fold(code: number): number {
  return code >= 0x41 && code <= 0x5a ? code + 32 : code;
}

class Parser {
  at = 0;
  constructor(
    private readonly source: string,
    private readonly ignoreCase: boolean,
  ) {}

  parse(): Node {
    const node = this.alternation();
    if (this.at !== this.source.length) throw new Error(`unexpected ${this.source[this.at]} in ${this.source}`);
    return node;
  }

  private alternation(): Node {
    const options = [this.sequence()];
    while (this.source[this.at] === "|") {
      this.at++;
      options.push(this.sequence());
    }
    return options.length === 1 ? options[0] : { kind: "alt", options };
  }

  private sequence(): Node {
    const items: Node[] = [];
    while (this.at < this.source.length && this.source[this.at] !== "|" && this.source[this.at] !== ")") {
      let item = this.atom();
      const q = this.source[this.at];
      if (q === "*" || q === "+" || q === "?") {
        this.at++;
        item = { kind: "repeat", item, min: q === "+" ? 1 : 0, many: q !== "?" };
      }
      items.push(item);
    }
    return { kind: "seq", items };
  }

  private atom(): Node {
    const c = this.source[this.at++];
    switch (c) {
      case "(": {
        if (this.source.startsWith("?:", this.at)) this.at += 2;
        else if (this.source[this.at] === "?") throw new Error(`unsupported group in ${this.source}`);
        const inner = this.alternation();
        if (this.source[this.at++] !== ")") throw new Error(`unclosed group in ${this.source}`);
        return inner;
      }
      case "[":
        return { kind: "char", test: this.characterClass() };
      case "^":
        return { kind: "assert", what: "start" };
      case "$":
        return { kind: "assert", what: "end" };
      case ".":
        return { kind: "char", test: (code) => code !== 0x0a && code !== 0x0d && code !== 0x2028 && code !== 0x2029 };
      case "\\": {
        if (this.source[this.at] === "b") {
          this.at++;
          return { kind: "assert", what: "boundary" };
        }
        return { kind: "char", test: this.escape() };
      }
      default:
        return { kind: "char", test: this.literal(c.charCodeAt(0)) };
    }
  }

  private literal(code: number): Predicate {
    if (!this.ignoreCase) return (x) => x === code;
    const want = fold(code);
    return (x) => fold(x) === want;
  }

  private escape(): Predicate {
    const c = this.source[this.at++];
    switch (c) {
      case "s":
        return isSpace;
      case "S":
        return (x) => !isSpace(x);
      case "w":
        return isWordCode;
      case "W":
        return (x) => !isWordCode(x);
      case "d":
        return (x) => x >= 0x30 && x <= 0x39;
      case "n":
        return (x) => x === 0x0a;
      case "t":
        return (x) => x === 0x09;
      default:
        if (/[A-Za-z0-9]/.test(c)) throw new Error(`unsupported escape \\${c}`);
        return this.literal(c.charCodeAt(0));
    }
  }

  private characterClass(): Predicate {
    const negated = this.source[this.at] === "^";
    if (negated) this.at++;
    const parts: Predicate[] = [];
    while (this.source[this.at] !== "]") {
      if (this.at >= this.source.length) throw new Error(`unclosed class in ${this.source}`);
      const c = this.source[this.at++];
      if (c === "\\") {
        parts.push(this.escape());
        continue;
      }
      const from = c.charCodeAt(0);
      if (this.source[this.at] === "-" && this.source[this.at + 1] !== "]") {
        const to = this.source.charCodeAt(this.at + 1);
        this.at += 2;
        parts.push(
          this.ignoreCase
            ? (x) => (x >= from && x <= to) || (fold(x) >= from && fold(x) <= to)
            : (x) => x >= from && x <= to,
        );
      } else parts.push(this.literal(from));
    }
    this.at++;
    return negated ? (x) => !parts.some((p) => p(x)) : (x) => parts.some((p) => p(x));
  }
}

// The compiled states: a consuming state tests one character and goes to `next`; a split goes
// to both; an assertion goes on when it holds; the match state ends the search.
interface State {
  kind: "char" | "split" | "assert" | "match";
  test?: Predicate;
  what?: "start" | "end" | "boundary";
  next: number;
  other: number;
}

function compile(node: Node, states: State[], next: number): number {
  const add = (state: State) => states.push(state) - 1;
  switch (node.kind) {
    case "char":
      return add({ kind: "char", test: node.test, next, other: -1 });
    case "assert":
      return add({ kind: "assert", what: node.what, next, other: -1 });
    case "seq": {
      let start = next;
      for (let i = node.items.length - 1; i >= 0; i--) start = compile(node.items[i], states, start);
      return start;
    }
    case "alt": {
      let start = compile(node.options[node.options.length - 1], states, next);
      for (let i = node.options.length - 2; i >= 0; i--) {
        start = add({ kind: "split", next: compile(node.options[i], states, next), other: start });
      }
      return start;
    }
    case "repeat": {
      if (!node.many) return add({ kind: "split", next: compile(node.item, states, next), other: next });
      // A loop: the split is made first so the item can come back to it.
      const loop = add({ kind: "split", next: -1, other: next });
      states[loop].next = compile(node.item, states, loop);
      return node.min === 1 ? states[loop].next : loop;
    }
  }
}

interface DfaState {
  /** Consuming states waiting for the next character, sorted. */
  states: number[];
  prevWord: boolean;
  atStart: boolean;
  ascii: (DfaState | null | undefined)[];
  other: Map<number, DfaState | null>;
}

export interface LinearRegex {
  test(text: string): boolean;
}

// The automaton, built as the search walks the text.
class Automaton implements LinearRegex {
  private readonly states: State[] = [{ kind: "match", next: -1, other: -1 }];
  private readonly start: number;
  private readonly cache = new Map<string, DfaState>();
  private readonly initial: DfaState;

  constructor(patterns: readonly { source: string; flags: string }[]) {
    const nodes = patterns.map((p) => new Parser(p.source, p.flags.includes("i")).parse());
    this.start = compile({ kind: "alt", options: nodes }, this.states, 0);
    this.initial = this.dfaState([], false, true);
  }

  test(text: string): boolean {
    let state = this.initial;
    for (let i = 0; i < text.length; i++) {
      const code = text.charCodeAt(i);
      const known = code < 128 ? state.ascii[code] : undefined;
      const next = known !== undefined ? known : this.step(state, code);
      if (next === null) return true;
      state = next;
    }
    return this.closure(state.states, state.prevWord, state.atStart, -1) === null;
  }

  private dfaState(set: number[], prevWord: boolean, atStart: boolean): DfaState {
    const key = `${atStart ? "^" : ""}${prevWord ? "w" : ""}:${set.join(",")}`;
    let state = this.cache.get(key);
    if (state === undefined) {
      // The states seen stay few for these patterns; a bound keeps memory flat regardless.
      if (this.cache.size > 4096) this.cache.clear();
      // A filled array keeps the engine's fast element kind for the lookups below.
      state = {
        states: set,
        prevWord,
        atStart,
        ascii: new Array<DfaState | null | undefined>(128).fill(undefined),
        other: new Map(),
      };
      this.cache.set(key, state);
    }
    return state;
  }

  // The consuming states reached from `from` (and the search's start) before a character
  // `next` (-1: the end); null when the match state is reached.
  private closure(from: readonly number[], prevWord: boolean, atStart: boolean, next: number): number[] | null {
    const seen = new Set<number>();
    const out: number[] = [];
    const stack = [...from, this.start];
    const boundary = prevWord !== (next >= 0 && isWordCode(next));
    while (stack.length > 0) {
      const s = stack.pop()!;
      if (seen.has(s)) continue;
      seen.add(s);
      const state = this.states[s];
      if (state.kind === "match") return null;
      if (state.kind === "char") out.push(s);
      else if (state.kind === "split") stack.push(state.other, state.next);
      else if (
        (state.what === "start" && atStart) ||
        (state.what === "end" && next < 0) ||
        (state.what === "boundary" && boundary)
      ) {
        stack.push(state.next);
      }
    }
    return out.sort((a, b) => a - b);
  }

  // The state after reading `code`, or null when a match was found before it.
  private step(from: DfaState, code: number): DfaState | null {
    const cached = code < 128 ? from.ascii[code] : from.other.get(code);
    if (cached !== undefined) return cached;
    const ready = this.closure(from.states, from.prevWord, from.atStart, code);
    let result: DfaState | null = null;
    if (ready !== null) {
      const moved = new Set<number>();
      for (const s of ready) if (this.states[s].test!(code)) moved.add(this.states[s].next);
      result = this.dfaState(
        [...moved].sort((a, b) => a - b),
        isWordCode(code),
        false,
      );
    }
    if (code < 128) from.ascii[code] = result;
    else from.other.set(code, result);
    return result;
  }
}

/** Compiles `source` (the subset above); throws on anything outside it. */
export function linearRegex(source: string, flags = ""): LinearRegex {
  return new Automaton([{ source, flags }]);
}

/** One search for any of the patterns, each with its own flags: one pass over the text. */
export function linearRegexAny(patterns: readonly { source: string; flags: string }[]): LinearRegex {
  return new Automaton(patterns);
}
