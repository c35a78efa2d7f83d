// Every listing of a data or work folder reads past the cap of one listing answer.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import { loadCustomCommands } from "../chat/customCommands";
import { listSkills } from "../tools/skills";
import { ToolBox } from "../tools/toolbox";
import { loadTasks } from "./tasks/taskStore";

let facade: NodeFacade;
let work: string;
beforeEach(() => {
  facade = createNodeFacade();
  work = mkdtempSync(join(tmpdir(), "pelmora-work-"));
});
afterEach(() => {
  facade.dispose();
  rmSync(work, { recursive: true, force: true });
});

function put(base: string, path: string, text: string): void {
  mkdirSync(join(base, path, ".."), { recursive: true });
  writeFileSync(join(base, path), text);
}

const NAMES = ["a", "b", "c", "d", "e", "f", "g"];

const task = (id: string) => ({
  id,
  name: id,
  prompt: "p",
  startAt: 1,
  repeat: "none",
  every: 1,
  enabled: true,
  chatId: `chat-${id}`,
  mcpServers: [],
  skills: [],
  createdAt: 1,
  updatedAt: 1,
});

const listings: { name: string; plant: (name: string) => void; read: () => Promise<string[]> }[] = [
  {
    name: "skills",
    plant: (n) => put(facade.dataFolder, `skills/${n}/SKILL.md`, `---\nname: ${n}\n---\nIstruzioni`),
    read: async () => (await listSkills(facade)).map((s) => s.folder),
  },
  {
    name: "scheduled tasks",
    plant: (n) => put(facade.dataFolder, `tasks/${n}.json`, JSON.stringify(task(n))),
    read: async () => (await loadTasks(facade)).map((t) => t.id),
  },
  {
    name: "global custom commands",
    plant: (n) => put(facade.dataFolder, `commands/${n}.md`, n),
    read: async () => (await loadCustomCommands(facade)).map((c) => c.name),
  },
  {
    name: "project custom commands",
    plant: (n) => put(work, `.brenvik/commands/${n}.md`, n),
    read: async () => (await loadCustomCommands(facade, work)).map((c) => c.name),
  },
  {
    name: "a skill's extra files",
    plant: (n) => {
      put(facade.dataFolder, "skills/s/SKILL.md", "Istruzioni");
      put(facade.dataFolder, `skills/s/docs/${n}.md`, n);
    },
    read: async () => {
      const toolbox = new ToolBox({ backend: facade, confirm: async () => true, skills: await listSkills(facade) });
      const output = (await toolbox.run("load_skill", '{"name":"s"}')).output;
      return [...output.matchAll(/docs\/(\w+)\.md/g)].map((m) => m[1]);
    },
  },
];

describe("listings past the listing cap", () => {
  it.each(listings)("$name are all read", async ({ plant, read }) => {
    NAMES.forEach(plant);
    facade.listingCap = 2;
    expect(await read()).toEqual(NAMES);
  });
});
