// What ssh, scp and sftp run on this machine and on the other: the commands their -o options
// name (ProxyCommand, LocalCommand, KnownHostsCommand), the programs -S and -D name, the
// command line given after the host (run by the remote shell, which may be this machine's)
// and the commands the remote shell reads from the input. Configuration files other than the
// person's own, libraries they load and batch files are unreadable.

import { inputText, MISSING, splitWords, unreadable, type Input, type Started } from "./startedCommands";
import type { Word } from "./shellWords";

/** ssh's -o KEY=VALUE (or "KEY VALUE"): a command it runs, or a file or library it loads. */
export function sshOption(option: Word): Started[] {
  if (!option.known) return [unreadable];
  const m = /^\s*([A-Za-z]+)\s*(?:=\s*|\s+)([\s\S]*)$/.exec(option.text);
  if (!m) return [];
  const key = m[1].toLowerCase();
  const value = m[2].trim();
  if (/^(?:proxycommand|localcommand|knownhostscommand|remotecommand)$/.test(key)) {
    if (value === "none") return [];
    // %h, %p, %r… stand for the host, the port, the user.
    return [{ kind: "script", text: { ...option, text: value.replace(/%%/g, "%").replace(/%[a-zA-Z]/g, "x") } }];
  }
  return /^(?:match|include|pkcs11provider|securitykeyprovider|xauthlocation)$/.test(key) ? [unreadable] : [];
}

function configFile(value: Word): Started[] {
  return value.known && (value.text === "none" || value.text === "/dev/null") ? [] : [unreadable];
}

interface RemoteOptions {
  flags: string;
  values: string;
  /** What an option with a value starts (-o, -F, -S…), by its letter. */
  read(letter: string, value: Word): Started[];
}

const SSH: RemoteOptions = {
  flags: "1246AaCfGgKkMNnqsTtVvXxYy",
  values: "BbcDEeFIiJLlmOopPQRSWw",
  read: (letter, value) => {
    if (letter === "o") return sshOption(value);
    if (letter === "F") return configFile(value);
    // -I loads a PKCS#11 library.
    return letter === "I" ? [unreadable] : [];
  },
};

/** scp and sftp: the same -o and -F; -S and -D name programs they start. */
function copier(flags: string, values: string): RemoteOptions {
  return {
    flags,
    values,
    read: (letter, value) => {
      if (letter === "o") return sshOption(value);
      if (letter === "F") return configFile(value);
      if (letter === "S" || letter === "D")
        return value.known ? [{ kind: "words", words: [...splitWords(value), MISSING] }] : [unreadable];
      // sftp -b: a file of commands ("!cmd" runs here, rm and rmdir there).
      return letter === "b" ? [unreadable] : [];
    },
  };
}

const SCP = copier("12346ABCTdfOpqRrstv", "cDFiJloPSX");
const SFTP = copier("46AaCfNpqrv", "BbcDFiJloPRSsX");

interface Parsed {
  started: Started[];
  /** The words after the host (ssh's remote command line). */
  command: Word[];
  host?: Word;
}

/** Options before and after the host (OpenSSH reads them there too), up to the command. */
function parse(spec: RemoteOptions, args: Word[], hostFirst: boolean): Parsed {
  const out: Parsed = { started: [], command: [] };
  for (let i = 0; i < args.length; i++) {
    const w = args[i];
    if (!w.known && (w.risky || w.text.startsWith("-"))) return { ...out, started: [unreadable] };
    const t = w.text;
    if (t === "--" || !t.startsWith("-") || t === "-") {
      const at = t === "--" ? i + 1 : i;
      if (!hostFirst) continue;
      if (out.host === undefined && at < args.length) {
        out.host = args[at];
        i = at;
        continue;
      }
      out.command = args.slice(at);
      break;
    }
    for (let j = 1; j < t.length; j++) {
      if (spec.flags.includes(t[j])) continue;
      if (!spec.values.includes(t[j])) return { ...out, started: [unreadable] };
      const value = j + 1 < t.length ? { ...w, text: t.slice(j + 1) } : (args[++i] ?? MISSING);
      out.started.push(...spec.read(t[j], value));
      break;
    }
  }
  return out;
}

/** What ssh runs: its options' commands, the remote command line, the remote shell's input. */
export function sshStarts(args: Word[], input: Input | undefined): Started[] {
  const parsed = parse(SSH, args, true);
  const out = [...parsed.started];
  if (parsed.command.length > 0) {
    // The words are joined with blanks and read by the remote shell, which reads the input too.
    const text = parsed.command.map((w) => w.text).join(" ");
    const known = parsed.command.every((w) => w.known);
    out.push(known ? { kind: "script", text: { text, known: true, risky: false }, input } : unreadable);
  } else if (parsed.host !== undefined) {
    const text = inputText(input);
    if (text === null) out.push(unreadable);
    else if (text !== undefined) out.push({ kind: "script", text });
  }
  return out;
}

export function scpStarts(args: Word[]): Started[] {
  return parse(SCP, args, false).started;
}

export function sftpStarts(args: Word[], input: Input | undefined): Started[] {
  const out = parse(SFTP, args, false).started;
  // Interactive commands on the input: "!cmd" runs here.
  return inputText(input) === undefined && input?.file !== true ? out : [...out, unreadable];
}
