// Finding, downloading and handing over a new version, and the one-time install notification.
// Every offer must carry an Ed25519 signature made with the release key; the program checks
// the installer again (signature and digest) before it starts it. All traffic goes through
// the facade's fetch, which the page's content security policy does not bind.
import { base64ToBytes } from "../backend/base64";
import { PeerLimitError, readBodyWithin, readTextWithin, requestSignal, within } from "../backend/boundedRead";
import type { BackendFacade } from "../backend/types";
import { messages } from "../texts/index";

/**
 * The release-signing public key (standard Base64 of 32 bytes). The program holds the same
 * key for its own check of the installer; an empty text means updates are not configured.
 */
export const UPDATE_PUBLIC_KEY = "Qiyk1GjTi4yung4BcDxDFLqLiSL0s/jYoXOAZAmekC0=";

/** Where the latest release is described, unless the program names another address. */
export const DEFAULT_UPDATE_MANIFEST_URL = "https://updates.pelmora.app/latest.json";

/** The counter that is told once about a new installation. */
export const INSTALL_COUNTER_URL = "https://updates.pelmora.app/install";

/** Data-folder file that records a counted installation. */
export const INSTALL_MARKER = "install-counted";

const INSTALL_PING_TIMEOUT_MS = 10_000;

/** The bounds of a check and of a download. */
export interface UpdateLimits {
  /** The longest a check may take, manifest read included. */
  checkMs: number;
  /** The largest manifest read. */
  manifestBytes: number;
  /** The longest quiet stretch of a download (and of a manifest's body). */
  idleMs: number;
  /** The longest a download may take. */
  downloadMs: number;
  /** The largest installer downloaded. */
  installerBytes: number;
}

export const UPDATE_LIMITS: UpdateLimits = {
  checkMs: 30_000,
  manifestBytes: 1024 * 1024,
  idleMs: 30_000,
  downloadMs: 30 * 60_000,
  installerBytes: 512 * 1024 * 1024,
};

export interface UpdateManifest {
  version: string;
  notes: string;
  url: string;
  /** Lower case. */
  sha256: string;
  signature: string;
}

/** A failure whose message is shown to the user as it stands. */
export class UpdateError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "UpdateError";
  }
}

const TEXTS = {
  invalidManifest: "Il file degli aggiornamenti non è valido.",
  badSignature: "Aggiornamento non valido: la firma non corrisponde.",
  badDownload: "Aggiornamento non valido: il file scaricato non corrisponde.",
  checkStatus: (status: number) => `Controllo degli aggiornamenti non riuscito (errore ${status}).`,
  checkFailed: (message: string) => `Controllo degli aggiornamenti non riuscito: ${message}`,
  downloadStatus: (status: number) => `Download dell'aggiornamento non riuscito (errore ${status}).`,
  checkLimit: (err: PeerLimitError) =>
    err.limit === "size"
      ? `il file degli aggiornamenti supera ${mebibytes(err.bound)}.`
      : `nessuna risposta in ${seconds(err.bound)} secondi.`,
  downloadLimit: (err: PeerLimitError) =>
    err.limit === "size"
      ? `Download dell'aggiornamento non riuscito: il file supera ${mebibytes(err.bound)}.`
      : err.limit === "idle"
        ? `Download dell'aggiornamento non riuscito: il server non invia dati da ${seconds(err.bound)} secondi.`
        : `Download dell'aggiornamento non riuscito: non è finito in ${Math.round(err.bound / 60_000)} minuti.`,
};

function seconds(ms: number): number {
  return Math.max(1, Math.round(ms / 1000));
}

function mebibytes(bytes: number): string {
  return `${Math.max(1, Math.round(bytes / (1024 * 1024)))} MiB`;
}

/** The text of any failure: facade rejections are plain texts, everything else an Error. */
export function failureText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

/** True when a release key is compiled in. */
export function updatesConfigured(): boolean {
  return UPDATE_PUBLIC_KEY.trim() !== "";
}

/** The text the release signature covers: version and digest bound together. */
export function signedUpdateText(version: string, sha256: string): string {
  return `pelmora-update\n${version}\n${sha256}`;
}

const U64_MAX = (1n << 64n) - 1n;

// Read exactly as the program reads the offered and the installed version before it agrees
// to install (leading "v"/"V" dropped, suffix after "-" or "+" cut, a piece that is not all
// digits or overflows 64 bits counting 0), so the page never offers what the program refuses.
function versionNumbers(text: string): bigint[] {
  let rest = text.trim().replace(/^[vV]+/, "");
  const suffix = rest.search(/[-+]/);
  if (suffix >= 0) rest = rest.slice(0, suffix);
  return rest.split(".").map((piece) => {
    if (!/^[0-9]+$/.test(piece)) return 0n;
    const value = BigInt(piece);
    return value > U64_MAX ? 0n : value;
  });
}

/** Negative, zero or positive as a is older than, the same as or newer than b. */
export function compareVersions(a: string, b: string): number {
  const x = versionNumbers(a);
  const y = versionNumbers(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const diff = (x[i] ?? 0n) - (y[i] ?? 0n);
    if (diff !== 0n) return Number(diff);
  }
  return 0;
}

/** The manifest's five texts, checked; throws UpdateError when they are not usable. */
export function parseUpdateManifest(value: unknown): UpdateManifest {
  const record = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  const text = (key: string) => (typeof record[key] === "string" ? (record[key] as string) : "");
  const manifest: UpdateManifest = {
    version: text("version"),
    notes: text("notes"),
    url: text("url"),
    sha256: text("sha256").toLowerCase(),
    signature: text("signature"),
  };
  if (
    !/^[0-9]+\.[0-9]+\.[0-9]+/.test(manifest.version) ||
    !/^https?:\/\//.test(manifest.url) ||
    !/^[0-9a-f]{64}$/.test(manifest.sha256) ||
    manifest.signature === ""
  ) {
    throw new UpdateError(TEXTS.invalidManifest);
  }
  return manifest;
}

const BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const STRICT_BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

/**
 * The bytes of standard Base64 read as strictly as the program reads it before it installs:
 * padding required, no white space, no other alphabet, unused bits of the last character zero.
 * Undefined for anything else.
 */
export function decodeStrictBase64(text: string): Uint8Array | undefined {
  if (!STRICT_BASE64.test(text)) return undefined;
  const padding = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
  if (padding > 0) {
    const last = BASE64_ALPHABET.indexOf(text[text.length - padding - 1]);
    if ((last & (padding === 2 ? 0b1111 : 0b11)) !== 0) return undefined;
  }
  return base64ToBytes(text);
}

/** White space as the program trims it around the key (ASCII only). */
function trimAscii(text: string): string {
  return text.replace(/^[ \t\n\v\f\r]+|[ \t\n\v\f\r]+$/g, "");
}

/** True when the manifest's signature is valid for the key; rejects only when its code cannot be loaded. */
export async function verifyUpdateSignature(
  manifest: UpdateManifest,
  publicKey: string | null | undefined,
): Promise<boolean> {
  if (!publicKey || trimAscii(publicKey) === "") return false;
  // The curve's code is needed only once an update is on offer; a failed load is an error of
  // the check, not a bad signature.
  const { verifyAsync } = await import("@noble/ed25519");
  try {
    // Read as the program reads them, so an offered update is never refused at install.
    const signature = decodeStrictBase64(manifest.signature);
    const key = decodeStrictBase64(trimAscii(publicKey));
    if (signature?.length !== 64 || key?.length !== 32) return false;
    const message = new TextEncoder().encode(signedUpdateText(manifest.version, manifest.sha256));
    // Strict RFC 8032 rules, the same the program applies before it starts the installer.
    return await verifyAsync(signature, message, key, { zip215: false });
  } catch {
    return false;
  }
}

/** SHA-256 of the bytes as 64 lower-case hexadecimal digits. */
export async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes as BufferSource));
  return Array.from(digest, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

export interface FetchManifestOptions {
  /** The manifest's address; the default endpoint when absent. */
  url?: string;
  /** Any failure gives null instead of an error. */
  quiet?: boolean;
  /** The key to check the signature with; the compiled-in key when absent. */
  publicKey?: string;
  /** Bounds other than the usual ones (tests make them short). */
  limits?: Partial<UpdateLimits>;
}

/** A signed manifest newer than the current version, or null when there is none. */
export async function fetchUpdateManifest(
  facade: BackendFacade,
  currentVersion: string,
  options: FetchManifestOptions = {},
): Promise<UpdateManifest | null> {
  const key = options.publicKey ?? UPDATE_PUBLIC_KEY;
  if (key.trim() === "") return null;
  const limits = { ...UPDATE_LIMITS, ...options.limits };
  try {
    const url = `${options.url ?? DEFAULT_UPDATE_MANIFEST_URL}?t=${Date.now()}`;
    // A server that never answers, or answers without end, ends the check within its bound.
    const link = requestSignal();
    const text = await within(
      (async () => {
        const response = await facade.fetch(url, { cache: "no-store", signal: link.signal });
        if (!response.ok) {
          await response.body?.cancel().catch(() => undefined);
          throw new UpdateError(TEXTS.checkStatus(response.status));
        }
        return readTextWithin(response, { idleMs: limits.idleMs, maxBytes: limits.manifestBytes });
      })(),
      limits.checkMs,
      (err) => link.abort(err),
    ).catch((err: unknown) => {
      throw err instanceof PeerLimitError ? new UpdateError(TEXTS.checkFailed(TEXTS.checkLimit(err))) : err;
    });
    const manifest = parseUpdateManifest(JSON.parse(text));
    // Nothing newer: the signature does not matter and is not checked.
    if (compareVersions(manifest.version, currentVersion) <= 0) return null;
    if (!(await verifyUpdateSignature(manifest, key))) throw new UpdateError(TEXTS.badSignature);
    return manifest;
  } catch (err) {
    if (options.quiet) return null;
    if (err instanceof UpdateError) throw err;
    throw new UpdateError(TEXTS.checkFailed(failureText(err)));
  }
}

/**
 * One check as the application state runs it: the program's override address or the default,
 * against the installed version. Quiet checks (the one at start) never fail.
 */
export async function findUpdate(
  facade: BackendFacade,
  options: { quiet?: boolean; publicKey?: string } = {},
): Promise<UpdateManifest | null> {
  let url: string;
  let version: string;
  try {
    url = (await facade.updateUrlOverride()) || DEFAULT_UPDATE_MANIFEST_URL;
    version = await facade.appVersion();
  } catch (err) {
    if (options.quiet) return null;
    throw new UpdateError(TEXTS.checkFailed(failureText(err)));
  }
  return fetchUpdateManifest(facade, version, { url, quiet: options.quiet, publicKey: options.publicKey });
}

/**
 * The installer's bytes, checked against the manifest's digest; progress goes from 0 to 1. A
 * download that stalls, runs too long or grows past its bound fails, and the peer is let go.
 */
export async function downloadUpdate(
  facade: BackendFacade,
  manifest: UpdateManifest,
  onProgress: (fraction: number) => void,
  options: { limits?: Partial<UpdateLimits> } = {},
): Promise<Uint8Array> {
  const limits = { ...UPDATE_LIMITS, ...options.limits };
  const link = requestSignal();
  const bytes = await within(
    (async () => {
      const response = await within(
        facade.fetch(manifest.url, { signal: link.signal }),
        limits.idleMs,
        (err) => link.abort(err),
        "idle",
      );
      if (!response.ok || !response.body) {
        await response.body?.cancel().catch(() => undefined);
        throw new UpdateError(TEXTS.downloadStatus(response.status));
      }
      const length = Number(response.headers.get("content-length") ?? 0);
      const total = Number.isFinite(length) ? length : 0;
      return readBodyWithin(response, {
        idleMs: limits.idleMs,
        maxBytes: limits.installerBytes,
        onBytes: (received) => {
          if (total > 0) onProgress(Math.min(1, received / total));
        },
      });
    })(),
    limits.downloadMs,
    (err) => link.abort(err),
  ).catch((err: unknown) => {
    if (err instanceof PeerLimitError) link.abort(err);
    throw err instanceof PeerLimitError ? new UpdateError(TEXTS.downloadLimit(err)) : err;
  });
  if ((await sha256Hex(bytes)) !== manifest.sha256) throw new UpdateError(TEXTS.badDownload);
  onProgress(1);
  return bytes;
}

/**
 * What "Aggiorna" does: download, check, and hand the installer to the program, which checks
 * it again, starts it and ends. Any failure comes back as an UpdateError carrying the text to
 * show (the program's own refusal unchanged).
 */
export async function installUpdate(
  facade: BackendFacade,
  manifest: UpdateManifest,
  onProgress: (fraction: number) => void,
  options: { limits?: Partial<UpdateLimits> } = {},
): Promise<void> {
  try {
    const bytes = await downloadUpdate(facade, manifest, onProgress, options);
    await facade.runUpdate(bytes, {
      version: manifest.version,
      sha256: manifest.sha256,
      signature: manifest.signature,
    });
  } catch (err) {
    throw err instanceof UpdateError ? err : new UpdateError(failureText(err));
  }
}

/** The progress bar's value (a whole percentage) and the text beside it. */
export function installProgress(fraction: number): { value: number; text: string } {
  const value = Math.round(fraction * 100);
  return { value, text: value < 100 ? messages.update.installing(value) : messages.update.verifying };
}

/** The settings section's line after a successful check. */
export function checkResultText(manifest: UpdateManifest | null): string {
  return manifest ? messages.update.found(manifest.version) : messages.update.upToDate;
}

export interface InstallPingOptions {
  /** The counter's address; the maker's endpoint when absent. */
  url?: string;
  /** Whether the network is reachable; the browser's own report when absent. */
  online?: boolean;
}

/**
 * Tells the counter once per data folder about this installation. Never fails: any failure
 * leaves the marker absent, and the next start tries again.
 */
export async function installPing(facade: BackendFacade, options: InstallPingOptions = {}): Promise<void> {
  try {
    const online = options.online ?? !(typeof navigator !== "undefined" && navigator.onLine === false);
    if (!online || !facade.desktop) return;
    if ((await facade.read(null, INSTALL_MARKER)) !== null) return;
    const response = await facade.fetch(options.url ?? INSTALL_COUNTER_URL, {
      method: "POST",
      headers: { Origin: "" },
      signal: AbortSignal.timeout(INSTALL_PING_TIMEOUT_MS),
    });
    await response.body?.cancel().catch(() => undefined);
    if (response.ok) await facade.write(null, INSTALL_MARKER, "1");
  } catch {
    // Offline, refused or not writable: counted at a later start.
  }
}
