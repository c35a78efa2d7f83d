import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { fileURLToPath } from "node:url";
import { getPublicKeyAsync, signAsync, utils } from "@noble/ed25519";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import { bytesToBase64 } from "../backend/base64";
import type { UpdateSignature } from "../backend/types";
import {
  INSTALL_MARKER,
  UPDATE_PUBLIC_KEY,
  UpdateError,
  compareVersions,
  fetchUpdateManifest,
  findUpdate,
  installPing,
  installProgress,
  installUpdate,
  parseUpdateManifest,
  signedUpdateText,
  verifyUpdateSignature,
  type UpdateManifest,
} from "./updater";

// A release key pair of the tests' own; the compiled-in key stays the default everywhere.
const secretKey = utils.randomSecretKey();
let testKey = "";

const installer = new Uint8Array(50_000).map((_, i) => (i * 31) % 251);
const installerSha = createHash("sha256").update(installer).digest("hex");

async function signedManifest(version: string, overrides: Partial<UpdateManifest> = {}): Promise<UpdateManifest> {
  const signature = await signAsync(new TextEncoder().encode(signedUpdateText(version, installerSha)), secretKey);
  return {
    version,
    notes: "## Novità",
    url: `${base}/installer`,
    sha256: installerSha,
    signature: bytesToBase64(signature),
    ...overrides,
  };
}

// The update server: each test sets the answers of the paths it needs.
type Route = (req: IncomingMessage, res: ServerResponse) => void;
const routes = new Map<string, Route>();
const hits: { path: string; method: string; origin: string | undefined }[] = [];
let server: Server;
let base = "";

function json(value: unknown, status = 200): Route {
  return (_req, res) => {
    res.writeHead(status, { "content-type": "application/json" });
    res.end(typeof value === "string" ? value : JSON.stringify(value));
  };
}

beforeAll(async () => {
  testKey = bytesToBase64(await getPublicKeyAsync(secretKey));
  server = createServer((req, res) => {
    const path = (req.url ?? "").split("?")[0];
    hits.push({ path: req.url ?? "", method: req.method ?? "", origin: req.headers.origin });
    const route = routes.get(path);
    if (route) route(req, res);
    else res.writeHead(404).end();
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

let facade: NodeFacade;
afterEach(() => {
  routes.clear();
  hits.length = 0;
  facade?.dispose();
});

describe("compareVersions", () => {
  // Read by the program's rule, so an offer is always one the program accepts.
  it.each([
    ["v1.2.10", "1.2.9", 1],
    ["1.2", "1.2.0", 0],
    ["1.3.0-beta", "1.3.0", 0],
    ["2.0.0+build5", "1.9.9", 1],
    ["0.3.16", "0.3.15", 1],
    ["0.3.15", "0.3.15", 0],
    ["0.4", "0.3.15", 1],
    ["0.3.15.1", "0.3.15", 1],
    ["V1.0", "0.3.15", 1],
    [" 1.0.0 ", "0.9", 1],
    ["1.0/../x y", "0.3.15", 1],
    ["1.2.4rc", "1.2.3", -1],
    ["1.2.18446744073709551616", "1.2.1", -1],
    ["1.2.18446744073709551615", "1.2.18446744073709551614", 1],
    ["", "0.0.1", -1],
  ])("%s against %s", (a, b, sign) => {
    expect(Math.sign(compareVersions(a, b))).toBe(sign);
    expect(Math.sign(compareVersions(b, a))).toBe(-sign || 0);
  });
});

describe("release key", () => {
  it("is the key the program checks installers with", () => {
    const header = readFileSync(
      fileURLToPath(new URL("../../native/src/update/update_key.h", import.meta.url)),
      "utf8",
    );
    const native = /kUpdateKey\s*=\s*"([^"]*)"/.exec(header)?.[1];
    expect(native?.replace(/\\n$/, "")).toBe(UPDATE_PUBLIC_KEY);
    expect(UPDATE_PUBLIC_KEY).toHaveLength(44);
  });
});

describe("parseUpdateManifest", () => {
  const good = { version: "1.2.3", notes: "", url: "https://x/y.exe", sha256: "a".repeat(64), signature: "c2ln" };

  it("keeps the five texts, digest lower-cased, other keys ignored", () => {
    expect(parseUpdateManifest({ ...good, sha256: "AB".repeat(32), extra: 1 })).toEqual({
      ...good,
      sha256: "ab".repeat(32),
    });
    expect(parseUpdateManifest({ ...good, version: "1.2.3.4", notes: 7 })).toMatchObject({
      version: "1.2.3.4",
      notes: "",
    });
  });

  it.each([
    ["short version", { ...good, version: "1.2" }],
    ["version with prefix", { ...good, version: "v1.2.3" }],
    ["version not a text", { ...good, version: 123 }],
    ["other scheme", { ...good, url: "ftp://x/y.exe" }],
    ["digest of 63 digits", { ...good, sha256: "a".repeat(63) }],
    ["digest not hexadecimal", { ...good, sha256: "g".repeat(64) }],
    ["empty signature", { ...good, signature: "" }],
    ["not an object", null],
    ["an array", [good]],
  ])("refuses %s", (_name, value) => {
    expect(() => parseUpdateManifest(value)).toThrow(new UpdateError("Il file degli aggiornamenti non è valido."));
  });
});

describe("verifyUpdateSignature", () => {
  it("accepts only the signed version and digest with the matching key", async () => {
    const manifest = await signedManifest("1.4.0");
    const otherKey = bytesToBase64(await getPublicKeyAsync(utils.randomSecretKey()));
    const cases: [string, UpdateManifest, string | null, boolean][] = [
      ["good", manifest, testKey, true],
      ["key with line end", manifest, `${testKey}\n`, true],
      ["other version", { ...manifest, version: "1.4.1" }, testKey, false],
      ["other digest", { ...manifest, sha256: "0".repeat(64) }, testKey, false],
      ["other key", manifest, otherKey, false],
      ["compiled-in key", manifest, UPDATE_PUBLIC_KEY, false],
      ["no key", manifest, null, false],
      ["signature not Base64", { ...manifest, signature: "%%%" }, testKey, false],
      ["signature of 63 bytes", { ...manifest, signature: bytesToBase64(new Uint8Array(63)) }, testKey, false],
      ["key not a point", manifest, bytesToBase64(new Uint8Array(32).fill(0xff)), false],
    ];
    for (const [name, value, key, expected] of cases) {
      expect(await verifyUpdateSignature(value, key), name).toBe(expected);
    }
  });
});

// The same table is read by the program's own tests, so both sides read signatures alike.
interface SignatureVectors {
  version: string;
  sha256: string;
  key: string;
  cases: { name: string; signature: string; key?: string; valid: boolean }[];
}
const vectors = JSON.parse(
  readFileSync(fileURLToPath(new URL("../../tests/support/update-signatures.json", import.meta.url)), "utf8"),
) as SignatureVectors;

describe("signature forms shared with the program", () => {
  it.each(vectors.cases.map((c) => [c.name, c] as const))("a signature %s", async (_name, vector) => {
    const manifest: UpdateManifest = {
      version: vectors.version,
      notes: "",
      url: "https://x/y",
      sha256: vectors.sha256,
      signature: vector.signature,
    };
    expect(await verifyUpdateSignature(manifest, vector.key ?? vectors.key)).toBe(vector.valid);
  });
});

describe("fetchUpdateManifest", () => {
  it("returns a newer signed offer, asking afresh each time", async () => {
    facade = createNodeFacade();
    const manifest = await signedManifest("0.4.0");
    routes.set("/latest.json", json({ ...manifest, sha256: manifest.sha256.toUpperCase() }));
    const offer = await fetchUpdateManifest(facade, "0.3.15", { url: `${base}/latest.json`, publicKey: testKey });
    expect(offer).toEqual(manifest);
    expect(hits[0].path).toMatch(/^\/latest\.json\?t=\d{13}$/);
  });

  it("gives null for nothing newer, without looking at the signature", async () => {
    facade = createNodeFacade();
    routes.set("/latest.json", json({ ...(await signedManifest("0.3.15")), signature: "broken" }));
    expect(await fetchUpdateManifest(facade, "v0.3.15", { url: `${base}/latest.json`, publicKey: testKey })).toBeNull();
  });

  it.each<[string, Route, string]>([
    ["an error status", json("{}", 503), "Controllo degli aggiornamenti non riuscito (errore 503)."],
    ["a body that is not JSON", json("<html>"), "Controllo degli aggiornamenti non riuscito: "],
    ["an invalid manifest", json({ version: "0.4" }), "Il file degli aggiornamenti non è valido."],
    [
      "a bad signature",
      json({ version: "0.4.0", url: "https://x", sha256: "a".repeat(64), signature: "AAAA" }),
      "Aggiornamento non valido: la firma non corrisponde.",
    ],
  ])("fails with its text on %s, and quietly gives null", async (_name, route, text) => {
    facade = createNodeFacade();
    routes.set("/latest.json", route);
    const options = { url: `${base}/latest.json`, publicKey: testKey };
    const failure = await fetchUpdateManifest(facade, "0.3.15", options).catch((err: unknown) => err);
    expect(failure).toBeInstanceOf(UpdateError);
    expect((failure as UpdateError).message.startsWith(text)).toBe(true);
    expect(await fetchUpdateManifest(facade, "0.3.15", { ...options, quiet: true })).toBeNull();
  });

  it.each([
    ["never answers", (() => undefined) as Route, "nessuna risposta in 1 secondi."],
    [
      "answers without end",
      ((_req, res) => void res.writeHead(200).write("{")) as Route,
      "nessuna risposta in 1 secondi.",
    ],
    [
      "announces a huge manifest",
      ((_req, res) => void res.writeHead(200, { "content-length": String(8 << 20) }).write("{")) as Route,
      "il file degli aggiornamenti supera 1 MiB.",
    ],
    [
      "sends a huge manifest",
      ((_req, res) => {
        res.writeHead(200);
        for (let i = 0; i < 8; i++) res.write(" ".repeat(256 << 10));
      }) as Route,
      "il file degli aggiornamenti supera 1 MiB.",
    ],
  ])("ends the check of a server that %s within its bound", async (_name, route, text) => {
    facade = createNodeFacade();
    routes.set("/latest.json", route);
    // Time bounds short for the quiet servers; long enough for the huge ones to be caught by size.
    const limits = text.includes("MiB") ? { checkMs: 30_000, idleMs: 30_000 } : { checkMs: 400, idleMs: 300 };
    const options = { url: `${base}/latest.json`, publicKey: testKey, limits };
    await expect(fetchUpdateManifest(facade, "0.3.15", options)).rejects.toThrow(
      new UpdateError(`Controllo degli aggiornamenti non riuscito: ${text}`),
    );
    expect(await fetchUpdateManifest(facade, "0.3.15", { ...options, quiet: true })).toBeNull();
  });

  it("wraps an unreachable server, and asks nothing without a key", async () => {
    facade = createNodeFacade();
    await expect(
      fetchUpdateManifest(facade, "0.3.15", { url: "http://127.0.0.1:9/latest.json", publicKey: testKey }),
    ).rejects.toThrow(/^Controllo degli aggiornamenti non riuscito: ./);
    expect(await fetchUpdateManifest(facade, "0.3.15", { url: `${base}/latest.json`, publicKey: "" })).toBeNull();
    expect(hits).toHaveLength(0);
  });

  it("findUpdate asks the program's override address with the installed version", async () => {
    facade = createNodeFacade();
    routes.set("/override/latest.json", json(await signedManifest("0.3.16")));
    const withOverride = { ...facade, updateUrlOverride: async () => `${base}/override/latest.json` };
    expect((await findUpdate(withOverride, { publicKey: testKey }))?.version).toBe("0.3.16");
    const broken = { ...facade, appVersion: () => Promise.reject("bridge chiuso") };
    expect(await findUpdate(broken, { quiet: true, publicKey: testKey })).toBeNull();
    await expect(findUpdate(broken, { publicKey: testKey })).rejects.toThrow(
      "Controllo degli aggiornamenti non riuscito: bridge chiuso",
    );
  });
});

describe("installUpdate", () => {
  function withRunUpdate(refusal?: string) {
    const runs: { bytes: Uint8Array; signature: UpdateSignature }[] = [];
    const host = {
      ...createNodeFacade(),
      runUpdate: async (bytes: Uint8Array, signature: UpdateSignature) => {
        runs.push({ bytes, signature });
        if (refusal) throw refusal;
      },
    };
    facade = host;
    return { host, runs };
  }

  function serveInstaller(withLength: boolean): void {
    routes.set("/installer", (_req, res) => {
      res.writeHead(200, withLength ? { "content-length": String(installer.length) } : {});
      for (let i = 0; i < installer.length; i += 16_384) res.write(installer.subarray(i, i + 16_384));
      res.end();
    });
  }

  it.each([
    ["with a length, progress along the way", true],
    ["without a length, progress only at the end", false],
  ])("downloads, checks and hands over the installer %s", async (_name, withLength) => {
    const { host, runs } = withRunUpdate();
    serveInstaller(withLength);
    const manifest = await signedManifest("0.4.0");
    const progress: number[] = [];
    await installUpdate(host, manifest, (fraction) => progress.push(fraction));

    expect(runs).toHaveLength(1);
    expect(Buffer.from(runs[0].bytes).equals(Buffer.from(installer))).toBe(true);
    expect(runs[0].signature).toEqual({ version: "0.4.0", sha256: installerSha, signature: manifest.signature });
    expect(progress.at(-1)).toBe(1);
    expect(progress.every((p, i) => p > 0 && p <= 1 && (i === 0 || p >= progress[i - 1]))).toBe(true);
    expect(progress.length > 1).toBe(withLength);
  });

  it.each([
    [
      "a digest that does not match",
      "0".repeat(64),
      undefined,
      "Aggiornamento non valido: il file scaricato non corrisponde.",
    ],
    ["a missing installer", installerSha, "/missing", "Download dell'aggiornamento non riuscito (errore 404)."],
  ])("refuses %s before the program sees it", async (_name, sha256, path, text) => {
    const { host, runs } = withRunUpdate();
    serveInstaller(true);
    const manifest = await signedManifest("0.4.0", { sha256, url: `${base}${path ?? "/installer"}` });
    await expect(installUpdate(host, manifest, () => undefined)).rejects.toThrow(new UpdateError(text));
    expect(runs).toHaveLength(0);
  });

  it("gives up a download that stalls at 40% or is bigger than its bound, and lets the server go", async () => {
    const { host, runs } = withRunUpdate();
    const closed: string[] = [];
    routes.set("/stalls", (req, res) => {
      res.on("close", () => closed.push(req.url ?? ""));
      res.writeHead(200, { "content-length": String(installer.length) });
      res.write(installer.subarray(0, Math.floor(installer.length * 0.4)));
    });
    routes.set("/huge", (req, res) => {
      res.on("close", () => closed.push(req.url ?? ""));
      res.writeHead(200, { "content-length": String(installer.length) });
      res.write(installer.subarray(0, 16_384));
    });
    const limits = { idleMs: 300, installerBytes: installer.length - 1 };
    const progress: number[] = [];
    const stalls = await signedManifest("0.4.0", { url: `${base}/stalls` });
    await expect(installUpdate(host, stalls, (p) => progress.push(p), { limits: { idleMs: 300 } })).rejects.toThrow(
      new UpdateError("Download dell'aggiornamento non riuscito: il server non invia dati da 1 secondi."),
    );
    expect(progress.at(-1)).toBeCloseTo(0.4, 2);
    const huge = await signedManifest("0.4.0", { url: `${base}/huge` });
    await expect(installUpdate(host, huge, () => undefined, { limits })).rejects.toThrow(
      new UpdateError(`Download dell'aggiornamento non riuscito: il file supera 1 MiB.`),
    );
    expect(runs).toHaveLength(0);
    await vi.waitFor(() => expect(closed).toHaveLength(2), { timeout: 15_000 });
  });

  it("shows the program's refusal as it stands", async () => {
    const refusal = "La versione 0.4.0 non è più nuova di quella installata (0.4.0).";
    const { host } = withRunUpdate(refusal);
    serveInstaller(true);
    await expect(installUpdate(host, await signedManifest("0.4.0"), () => undefined)).rejects.toThrow(
      new UpdateError(refusal),
    );
  });

  it("labels the progress bar", () => {
    expect(installProgress(0)).toEqual({ value: 0, text: "Download… 0%" });
    expect(installProgress(0.424)).toEqual({ value: 42, text: "Download… 42%" });
    expect(installProgress(0.996)).toEqual({ value: 100, text: "Verifica e avvio dell'installazione…" });
  });
});

describe("installPing", () => {
  it("counts an installation once per data folder, retrying after a failure", async () => {
    facade = createNodeFacade();
    const url = `${base}/install`;
    let status = 500;
    routes.set("/install", (_req, res) => res.writeHead(status).end());

    await installPing(facade, { url, online: true });
    expect(await facade.read(null, INSTALL_MARKER)).toBeNull();

    status = 204;
    await installPing(facade, { url, online: true });
    await installPing(facade, { url, online: true });
    expect(hits.map((hit) => [hit.path, hit.method, hit.origin])).toEqual([
      ["/install", "POST", ""],
      ["/install", "POST", ""],
    ]);
    expect(await facade.read(null, INSTALL_MARKER)).toBe("1");
  });

  it("sends nothing offline, in the browser preview or to an unreachable counter, and never fails", async () => {
    facade = createNodeFacade();
    routes.set("/install", (_req, res) => res.writeHead(200).end());
    await installPing(facade, { url: `${base}/install`, online: false });
    await installPing({ ...facade, desktop: false }, { url: `${base}/install`, online: true });
    await installPing(facade, { url: "http://127.0.0.1:9/install", online: true });
    expect(hits).toHaveLength(0);
    expect(await facade.read(null, INSTALL_MARKER)).toBeNull();
  });
});
