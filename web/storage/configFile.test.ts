import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import { defaultConfig } from "./config";
import { loadConfig, writeConfig } from "./configFile";

let store: NodeFacade;
beforeEach(() => {
  store = createNodeFacade();
});
afterEach(() => store.dispose());

const configPath = () => join(store.dataFolder, "config.json");
const backups = () => readdirSync(store.dataFolder).filter((n) => n.startsWith("config.backup-"));

const DEFAULT_TEXT =
  '{\n  "providers": [\n    {\n      "id": "default",\n      "name": "",\n      "baseUrl": "",\n      "apiKey": ""\n    }\n  ],\n  "defaultModel": "",\n  "mcpServers": {}\n}';

describe("loadConfig", () => {
  it("creates a missing file with the default settings", async () => {
    expect(await loadConfig(store)).toEqual({ config: defaultConfig(), errors: [] });
    expect(readFileSync(configPath(), "utf8")).toBe(DEFAULT_TEXT);
  });

  it("runs on the defaults when the file is not JSON, and leaves the file alone", async () => {
    writeFileSync(configPath(), "{ providers: [");
    const { config, errors } = await loadConfig(store);
    expect(config).toEqual(defaultConfig());
    expect(errors).toHaveLength(1);
    expect(errors[0]).toMatch(/^config\.json non è JSON valido: SyntaxError: /);
    expect(readFileSync(configPath(), "utf8")).toBe("{ providers: [");
  });

  it("rewrites a clean legacy file in the list form, but not one with problems", async () => {
    writeFileSync(configPath(), JSON.stringify({ provider: { name: "Groq", baseUrl: "https://g/v1", apiKey: "k" } }));
    await loadConfig(store);
    expect(JSON.parse(readFileSync(configPath(), "utf8")).providers).toEqual([
      { id: "default", name: "Groq", baseUrl: "https://g/v1", apiKey: "k" },
    ]);

    const legacy = JSON.stringify({ provider: { name: 1 } });
    writeFileSync(configPath(), legacy);
    expect((await loadConfig(store)).errors).toEqual(["«provider.name» deve essere un testo."]);
    expect(readFileSync(configPath(), "utf8")).toBe(legacy);
  });

  it("fails when the file cannot be read", async () => {
    mkdirSync(configPath());
    await expect(loadConfig(store)).rejects.toBe("«config.json» è una cartella");
  });
});

describe("writeConfig", () => {
  it.each([
    { name: "a valid file is replaced without a backup", old: JSON.stringify(defaultConfig()), backup: false },
    { name: "a blank file is replaced without a backup", old: "  \n ", backup: false },
    { name: "a lone brace is backed up first", old: "{", backup: true },
    { name: "a file with a bad key is backed up first", old: '{"sounds":"sì"}', backup: true },
    { name: "a file that is not UTF-8 is backed up byte for byte", old: Buffer.from([0x7b, 0xff, 0x7d]), backup: true },
  ])("$name", async ({ old, backup }) => {
    writeFileSync(configPath(), old);
    const before = Date.now();
    await writeConfig(store, { ...defaultConfig(), sounds: false });
    const made = backups();
    expect(made).toHaveLength(backup ? 1 : 0);
    if (backup) {
      const ms = Number(/^config\.backup-(\d+)\.json$/.exec(made[0])?.[1]);
      expect(ms).toBeGreaterThanOrEqual(before);
      expect(readFileSync(join(store.dataFolder, made[0]))).toEqual(Buffer.from(old));
    }
    expect(JSON.parse(readFileSync(configPath(), "utf8")).sounds).toBe(false);
  });

  it("an unparsable file loaded at start is kept as a backup by the first save", async () => {
    writeFileSync(configPath(), '{"providers": [}');
    const { config } = await loadConfig(store);
    expect(backups()).toEqual([]);
    await writeConfig(store, config);
    expect(backups().map((n) => readFileSync(join(store.dataFolder, n), "utf8"))).toEqual(['{"providers": [}']);
    expect(existsSync(configPath())).toBe(true);
  });
});
