// MCP tools as catalogue entries: names, schemas, result conversion, approvals, images and
// long answers, first against a stub manager, then through a toolbox on the real filesystem server.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, describe, expect, it, vi } from "vitest";
import { createNodeFacade } from "../../tests/support/node-facade";
import { createNodeMcp } from "../../tests/support/node-mcp";
import type { ImageRef } from "../storage/records";
import type { ApprovalRequest } from "./approvals";
import { McpManager, type McpServerState, type McpTool } from "../mcp/mcpClient";
import { compactJson, convertToolResult, type McpToolResult } from "../mcp/mcpResult";
import { buildMcpTools, cleanSchema, mcpToolBuilder, mcpToolName, mcpToolNames } from "./mcpTools";
import { ResultStore } from "./resultStore";
import { ToolBox } from "./toolbox";

describe("MCP tool names", () => {
  it.each([
    ["files", "read", "mcp__files__read"],
    ["my server", "get.data", "mcp__my_server__get_data"],
    ["s".repeat(70), "t", `mcp__${"s".repeat(51)}_146kvnf`],
  ])("%s / %s → %s", (server, tool, name) => {
    expect(mcpToolName(server, tool)).toBe(name);
    expect(name.length).toBeLessThanOrEqual(64);
  });

  it("gives every member of a clash its own hashed name, over code points", () => {
    const names = mcpToolNames([
      { server: "a.b", tool: "x" },
      { server: "a_b", tool: "x" },
      { server: "c", tool: "y" },
      { server: "é😀", tool: "x" },
      { server: "___", tool: "x" },
    ]);
    expect(names.slice(0, 4)).toEqual([
      "mcp__a_b__x_11o80mc",
      "mcp__a_b__x_1u2w4ux",
      "mcp__c__y",
      "mcp_______x_15pneas",
    ]);
    expect(new Set(names).size).toBe(5);
  });
});

describe("cleanSchema", () => {
  it("drops $schema and text titles except where keys are names, and keeps literal values", () => {
    const schema = {
      $schema: "http://json-schema.org/draft-07/schema#",
      title: "Args",
      type: "object",
      properties: {
        title: { type: "string", title: "Titolo", default: { title: "kept" } },
        $schema: { type: "string" },
        list: { type: "array", items: [{ title: "gone", enum: [{ title: "kept" }] }] },
      },
      $defs: { title: { title: "gone", const: { title: "kept" } } },
      examples: [{ title: "kept" }],
      required: ["title"],
    };
    expect(cleanSchema(schema)).toEqual({
      type: "object",
      properties: {
        title: { type: "string", default: { title: "kept" } },
        $schema: { type: "string" },
        list: { type: "array", items: [{ enum: [{ title: "kept" }] }] },
      },
      $defs: { title: { const: { title: "kept" } } },
      examples: [{ title: "kept" }],
      required: ["title"],
    });
    expect(cleanSchema({ title: 5, x: null })).toEqual({ title: 5, x: null });
  });

  it("keeps a property named __proto__ as a property", () => {
    const cleaned = cleanSchema(JSON.parse('{"properties":{"__proto__":{"type":"string"}}}')) as {
      properties: Record<string, unknown>;
    };
    expect(Object.keys(cleaned.properties)).toEqual(["__proto__"]);
    expect(JSON.stringify(cleaned)).toBe('{"properties":{"__proto__":{"type":"string"}}}');
  });
});

describe("convertToolResult", () => {
  it.each<[string, unknown, McpToolResult]>([
    [
      "text, image and resource",
      {
        content: [
          { type: "text", text: "a" },
          { type: "image", mimeType: "image/png", data: "iVBO" },
          { type: "resource", resource: { uri: "file:///x" } },
        ],
      },
      {
        text: "a\n[immagine image/png]\n[risorsa file:///x]",
        isError: false,
        images: [{ mime: "image/png", data: "iVBO" }],
      },
    ],
    [
      "resource text, unknown type, image without data",
      { content: [{ type: "resource", resource: { text: "body" } }, { type: "audio", data: "x" }, { type: "image" }] },
      { text: 'body\n{"type":"audio","data":"x"}\n[immagine ]', isError: false },
    ],
    ["structured content", { content: [], structuredContent: { n: 1 } }, { text: '{\n  "n": 1\n}', isError: false }],
    ["nothing", undefined, { text: "(nessun contenuto)", isError: false }],
    [
      "blank text, error",
      { content: [{ type: "text", text: "  " }], isError: true },
      { text: "(nessun contenuto)", isError: true },
    ],
    [
      "error not exactly true",
      { content: [{ type: "text", text: "x" }], isError: "yes" },
      { text: "x", isError: false },
    ],
  ])("%s", (_, result, converted) => {
    expect(convertToolResult(result)).toEqual(converted);
  });
});

describe("compactJson", () => {
  it.each([
    ['{\n  "a": [1, 2],\n  "b": "x y"\n}', '{"a":[1,2],"b":"x y"}'],
    ['  [\n\t{"a": 1}\n]', '[{"a":1}]'],
    ['{"a": 1}', '{"a": 1}'],
    ['{\n  "id": 12345678901234567\n}', '{\n  "id": 12345678901234567\n}'],
    ['{\n  "x": 0.1234567890123456\n}', '{\n  "x": 0.1234567890123456\n}'],
    ['{\n  "x": 1e+400\n}', '{\n  "x": 1e+400\n}'],
    ["{\n  not json\n}", "{\n  not json\n}"],
    ["text\n  more", "text\n  more"],
  ])("%j", (text, compact) => {
    expect(compactJson(text)).toBe(compact);
  });
});

function stubManager(states: McpServerState[], answer: (server: string, tool: string) => McpToolResult) {
  const call = vi.fn(async (server: string, tool: string, _args: unknown, _signal?: AbortSignal) =>
    answer(server, tool),
  );
  return {
    ready: (names: string[]) => names.flatMap((n) => states.filter((s) => s.name === n && s.status === "ready")),
    call,
  };
}

const ready = (name: string, tools: McpTool[]): McpServerState => ({
  name,
  status: "ready",
  tools,
  stderr: [],
  disabled: false,
});

describe("buildMcpTools", () => {
  const image = { mime: "image/png", data: "iVBO" };

  it("makes one entry per tool of the ready servers, in order", () => {
    const manager = stubManager(
      [
        ready("b", [{ name: "two", description: "x".repeat(2000), inputSchema: { type: "object", title: "T" } }]),
        ready("a", [{ name: "one" }, { name: "two", description: "first" }, { name: "one", description: "later" }]),
        { ...ready("c", [{ name: "off" }]), status: "error" },
      ],
      () => ({ text: "", isError: false }),
    );
    const definitions = buildMcpTools(manager, ["a", "b", "c"], new ResultStore(), async () => true).map(
      (e) => e.definition.function,
    );
    expect(definitions.map((s) => [s.name, s.description.slice(0, 20)])).toEqual([
      ["mcp__a__one", "[MCP a] later"],
      ["mcp__a__two", "[MCP a] first"],
      ["mcp__b__two", "[MCP b] xxxxxxxxxxxx"],
    ]);
    expect(definitions[0].parameters).toEqual({ type: "object", properties: {} });
    expect(definitions[2].parameters).toEqual({ type: "object" });
    expect(definitions[2].description).toHaveLength(1024);
  });

  it("asks before each call and keeps what it returns", async () => {
    const answers: Record<string, McpToolResult> = {
      ok: { text: '{\n  "a": 1\n}', isError: false, images: [image, image] },
      bad: { text: "wrong input", isError: true },
      long: { text: "z".repeat(40_000), isError: false },
    };
    const manager = stubManager(
      [ready("s", [{ name: "ok" }, { name: "bad" }, { name: "long" }])],
      (_, tool) => answers[tool],
    );
    const asked: ApprovalRequest[] = [];
    let allow = false;
    let saved = 0;
    const saveToolImage = async (tool: string, img: { mime: string }): Promise<ImageRef> => {
      if (++saved === 2) throw new Error("disk full");
      return { file: `images/c/${tool}.png`, name: tool, mime: img.mime };
    };
    const [ok, bad, long] = buildMcpTools(
      manager,
      ["s"],
      new ResultStore(),
      async (request) => {
        asked.push(request);
        return allow;
      },
      saveToolImage,
    );

    expect(await ok.run({ q: 1 }, {})).toBe("L'utente ha rifiutato la chiamata allo strumento.");
    expect(asked).toEqual([{ kind: "mcp", server: "s", tool: "ok", args: { q: 1 } }]);
    expect(manager.call).not.toHaveBeenCalled();

    allow = true;
    expect(await ok.run({ q: 1 }, {})).toEqual({
      text: '{"a":1}',
      images: [{ file: "images/c/ok.png", name: "ok", mime: "image/png" }],
    });
    await expect(bad.run({}, {})).rejects.toThrow("wrong input");
    const kept = (await long.run({}, {})) as { text: string };
    expect(kept.text).toMatch(/^z{30000}\n\n\[… 30000 di 40000 caratteri\. Per il resto: read_result con id \d+/);

    const [noSave] = buildMcpTools(manager, ["s"], new ResultStore(), async () => true);
    expect(await noSave.run({}, {})).toEqual({ text: '{"a":1}' });
  });
});

describe("MCP tools in a toolbox, on the filesystem server", () => {
  const folder = mkdtempSync(join(tmpdir(), "pelmora-mcpfs-"));
  const facade = createNodeFacade();
  const host = createNodeMcp();
  afterAll(() => {
    host.dispose();
    facade.dispose();
    rmSync(folder, { recursive: true, force: true });
  });
  const server = fileURLToPath(
    new URL("../../node_modules/@modelcontextprotocol/server-filesystem/dist/index.js", import.meta.url),
  );

  it("reads a long file in parts, stores an image and compacts pretty JSON", async () => {
    const long = Array.from({ length: 10_000 }, (_, i) => `${String(i).padStart(10, "0")}`).join("");
    writeFileSync(join(folder, "long.txt"), long);
    writeFileSync(join(folder, "data.json"), JSON.stringify({ items: [1, 2], name: "x" }, null, 2));
    writeFileSync(join(folder, "dot.png"), Buffer.from("89504e470d0a1a0a", "hex"));

    const manager = new McpManager({ ...host, fetch: (input, init) => fetch(input, init) });
    manager.setConfig({ fs: { command: "node", args: [server, folder] } });
    await manager.ensure(["fs"]);
    const images: string[] = [];
    const box = new ToolBox({
      backend: facade,
      mcpServers: ["fs"],
      confirm: async () => true,
      buildMcpTools: mcpToolBuilder(manager),
      saveToolImage: async (tool, image) => {
        images.push(`${tool} ${image.mime} ${image.data}`);
        return { file: "images/c/1.png", name: tool, mime: image.mime };
      },
    });
    expect(box.names()).toEqual(
      expect.arrayContaining(["mcp__fs__read_text_file", "mcp__fs__read_media_file", "read_result"]),
    );
    const call = (name: string, args: object) => box.run(name, JSON.stringify(args));

    const first = await call("mcp__fs__read_text_file", { path: join(folder, "long.txt") });
    expect(first.error).toBe(false);
    expect(first.output.slice(0, 30_000)).toBe(long.slice(0, 30_000));
    const id = Number(/read_result con id (\d+)/.exec(first.output)![1]);
    const next = await box.run("read_result", JSON.stringify({ id, offset: 30_000 }));
    expect(next.output).toBe(`${long.slice(30_000, 60_000)}\n\n[… fino a 60000 di 100000: continua con offset 60000]`);
    const found = await box.run("read_result", JSON.stringify({ id, query: "0000009999" }));
    expect(found.output).toBe(`[99690] ${long.slice(99_690)}`);

    expect((await call("mcp__fs__read_text_file", { path: join(folder, "data.json") })).output).toBe(
      '{"items":[1,2],"name":"x"}',
    );
    const png = await call("mcp__fs__read_media_file", { path: join(folder, "dot.png") });
    expect(png).toEqual({
      output: "[immagine image/png]",
      error: false,
      images: [{ file: "images/c/1.png", name: "read_media_file", mime: "image/png" }],
    });
    expect(images).toEqual(["read_media_file image/png iVBORw0KGgo="]);

    const outside = await call("mcp__fs__read_text_file", { path: "/etc/hostname" });
    expect(outside.error).toBe(true);
    expect(outside.output).toMatch(/^Errore: .*outside allowed directories/i);
    await manager.stopAll();
  });
});
