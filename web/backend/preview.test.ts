import { describe, expect, it } from "vitest";
import {
  browserHost,
  createMemoryStorage,
  createPreviewBackend,
  DEMO_ROOT,
  type BrowserGlobals,
  type PreviewHost,
} from "./preview";
import type { BackendFacade } from "./types";

const OUTSIDE = "Percorso fuori dalla cartella consentita: ";
const DESKTOP_ONLY = "Disponibile solo nell'app desktop";

function fakeHost(background = false) {
  const opened: string[] = [];
  const host: PreviewHost = {
    openTab: (url) => void opened.push(url),
    inBackground: () => background,
    notify: async () => undefined,
    fetch: async () => new Response("browser"),
  };
  return { host, opened };
}

function preview(): { backend: BackendFacade; storage: ReturnType<typeof createMemoryStorage> } {
  const storage = createMemoryStorage();
  return { backend: createPreviewBackend(storage, fakeHost().host), storage };
}

describe("preview data folder", () => {
  it("keeps data files in storage under brenvik-data: keys", async () => {
    const { backend, storage } = preview();
    await backend.write(null, "chats/index.json", "[]");
    expect(storage.getItem("brenvik-data:chats/index.json")).toBe("[]");
    expect(await backend.read("", "chats/index.json")).toBe("[]");
    expect(await backend.read(null, "missing.json")).toBeNull();
    expect(await backend.dataDir()).toBe("(browser) localStorage");
  });

  it("lists one level or every level, folders first seen once, sorted by path", async () => {
    const { backend } = preview();
    await backend.write(null, "d.txt", "four");
    await backend.write(null, "a/b/c.txt", "abc");
    expect(await backend.list(null, "")).toEqual([
      { name: "a", path: "a", isDir: true, size: 0 },
      { name: "d.txt", path: "d.txt", isDir: false, size: 4 },
    ]);
    expect((await backend.list(null, "", true)).map((e) => e.path)).toEqual(["a", "a/b", "a/b/c.txt", "d.txt"]);
    expect(await backend.list(null, "a")).toEqual([{ name: "b", path: "a/b", isDir: true, size: 0 }]);
    expect(await backend.list(null, "nowhere")).toEqual([]);
  });

  it.each([
    ["../x.txt"],
    ["a/../../x.txt"],
    ["a\\..\\x.txt"],
    ["C:\\Windows\\win.ini"],
    ["c:/x.txt"],
    ["/etc/passwd"],
    ["\\\\server\\share"],
  ])("refuses %s as outside the folder", async (path) => {
    const { backend } = preview();
    await expect(backend.read(null, path)).rejects.toBe(OUTSIDE + path);
    await expect(backend.write(DEMO_ROOT, path, "x")).rejects.toBe(OUTSIDE + path);
    await expect(backend.list(null, path)).rejects.toBe(OUTSIDE + path);
  });

  it.each([["./notes/a.md/"], ["notes\\a.md"], ["././notes/a.md//"]])("reads %s as notes/a.md", async (path) => {
    const { backend } = preview();
    await backend.write(null, "notes/a.md", "ciao");
    expect(await backend.read(null, path)).toBe("ciao");
  });

  it("stores images as Base64 and other bytes as a placeholder that cannot be read back", async () => {
    const { backend, storage } = preview();
    const bytes = new Uint8Array([0, 1, 254, 255]);
    await backend.writeBytes("images/x.png", bytes);
    expect(storage.getItem("brenvik-data:images/x.png")).toBe("base64:AAH+/w==");
    expect(await backend.readBytes(null, "images/x.png")).toEqual(bytes);

    await backend.writeBytes("knowledge/doc.pdf", bytes);
    expect(await backend.read(null, "knowledge/doc.pdf")).toBe("[4 byte]");
    await expect(backend.readBytes(null, "./knowledge/doc.pdf")).rejects.toBe("File non trovato: ./knowledge/doc.pdf");
    await expect(backend.readBytes(null, "none.png")).rejects.toBe("File non trovato: none.png");
  });

  it("removes a path and everything below it, not its namesakes", async () => {
    const { backend } = preview();
    for (const path of ["chats/1.json", "chats/sub/2.json", "chats", "chats.json"]) {
      await backend.write(null, path, "x");
    }
    await backend.remove(null, "chats");
    expect((await backend.list(null, "", true)).map((e) => e.path)).toEqual(["chats.json"]);
    await backend.remove(null, "never-there");
  });

  it("installs the demo skill into the data folder", async () => {
    const { backend } = preview();
    expect(await backend.installSkill("/anything")).toBe("esempio-skill");
    const text = await backend.read(null, "skills/esempio-skill/SKILL.md");
    expect(text).toMatch(
      /^---\nname: esempio-skill\ndescription: Skill di esempio per l'anteprima nel browser\.\n---\n/,
    );
    expect(text).toContain("Quando viene usata, rispondi con un elenco puntato.");
  });
});

describe("preview work folder", () => {
  it("starts with the demo folder and its three files", async () => {
    const { backend } = preview();
    expect(await backend.pickFolder("Scegli")).toBe(DEMO_ROOT);
    expect(await backend.list(DEMO_ROOT, "", true)).toEqual([
      { name: "AGENTS.md", path: "AGENTS.md", isDir: false, size: 47 },
      { name: "README.md", path: "README.md", isDir: false, size: 63 },
      { name: "src", path: "src", isDir: true, size: 0 },
      { name: "index.js", path: "src/index.js", isDir: false, size: 21 },
    ]);
    expect(await backend.read(DEMO_ROOT, "src/index.js")).toBe("console.log('ciao');\n");
  });

  it("finds AGENTS.md only in a folder that has one", async () => {
    const { backend } = preview();
    expect(await backend.findAgentsMd(DEMO_ROOT)).toEqual([
      { path: `${DEMO_ROOT}\\AGENTS.md`, content: "Rispondi sempre in italiano e in modo conciso.\n" },
    ]);
    expect(await backend.findAgentsMd("D:\\altro")).toEqual([]);
    await backend.remove(DEMO_ROOT, "AGENTS.md");
    expect(await backend.findAgentsMd(DEMO_ROOT)).toEqual([]);
  });

  it("searches lines without regard to case, up to the limit", async () => {
    const { backend } = preview();
    await backend.write(DEMO_ROOT, "notes.txt", "Primo\r\n  un TODO qui  \nniente\ntodo: due\n");
    expect(await backend.search(DEMO_ROOT, "todo", 10)).toEqual([
      { path: "notes.txt", line: 2, text: "un TODO qui" },
      { path: "notes.txt", line: 4, text: "todo: due" },
    ]);
    expect(await backend.search(DEMO_ROOT, "todo", 1)).toHaveLength(1);
    expect(await backend.search(DEMO_ROOT, "PROGETTO", 10)).toEqual([
      { path: "README.md", line: 1, text: "# Progetto demo" },
    ]);
    expect(await backend.search(null, "progetto", 10)).toEqual([]);
    await backend.write(DEMO_ROOT, "sub/x.txt", "todo in sub");
    expect(await backend.searchIn(DEMO_ROOT, "sub", "todo", 10)).toEqual({
      hits: [{ path: "sub/x.txt", line: 1, text: "todo in sub" }],
      complete: true,
    });
  });

  it("pages a listing after a name, never cut short", async () => {
    const { backend } = preview();
    for (const name of ["a", "b", "c"]) await backend.write(null, `chats/${name}.json`, "{}");
    expect(await backend.listPage(null, "chats", false, "a.json")).toEqual({
      entries: [
        { name: "b.json", path: "chats/b.json", isDir: false, size: 2 },
        { name: "c.json", path: "chats/c.json", isDir: false, size: 2 },
      ],
      complete: true,
    });
  });

  it("answers the paths of the files after a path, folders left out", async () => {
    const { backend } = preview();
    for (const path of ["a/x.txt", "a/y.txt", "b.txt"]) await backend.write("/w", path, "");
    expect(await backend.listPaths("/w", "", "")).toEqual({ paths: ["a/x.txt", "a/y.txt", "b.txt"], complete: true });
    expect(await backend.listPaths("/w", "", "a/x.txt")).toEqual({ paths: ["a/y.txt", "b.txt"], complete: true });
  });

  it("keeps work folders apart from each other and from the data folder", async () => {
    const { backend, storage } = preview();
    await backend.write("/other", "README.md", "altro");
    expect(await backend.read("/other", "README.md")).toBe("altro");
    expect(await backend.read(DEMO_ROOT, "README.md")).toMatch(/^# Progetto demo/);
    expect(await backend.read(null, "README.md")).toBeNull();
    expect(storage.length).toBe(0);
  });
});

describe("preview desktop-only and browser facilities", () => {
  it("refuses what only the desktop program can do", async () => {
    const { backend } = preview();
    const refused = [
      backend.openDataDir(),
      backend.openConfig(),
      backend.openMemory(null, false),
      backend.runUpdate(new Uint8Array(), { version: "1", sha256: "", signature: "" }),
      backend.mcpStart("s#1", { command: "x" }),
      backend.mcpSend("s#1", "{}"),
      backend.runCommand("c", DEMO_ROOT, "ls"),
      backend.snapshotCreate(DEMO_ROOT, "chat", "1"),
      backend.snapshotRestore(DEMO_ROOT, "chat", "1", true),
      backend.inspectPage("http://127.0.0.1:1/", 0, false),
      backend.liveStart(DEMO_ROOT),
    ];
    for (const call of refused) await expect(call).rejects.toBe(DESKTOP_ONLY);
  });

  it("does nothing, or answers empty, where nothing is to be done", async () => {
    const { backend } = preview();
    expect(backend.desktop).toBe(false);
    await backend.mcpStop("s#1");
    await backend.killCommand("c");
    await backend.snapshotDelete("chat", "1");
    await backend.liveStop(DEMO_ROOT);
    await backend.keepAwake(true);
    await backend.setCloseToTray(true);
    expect(await backend.liveList()).toEqual([]);
    expect(await backend.appVersion()).toBe("");
    expect(await backend.updateUrlOverride()).toBeNull();
    (await backend.onMcpEvent(() => undefined))();
    (await backend.onCommandEvent(() => undefined))();
  });

  it("passes URLs, background state and fetches to the browser", async () => {
    const { host, opened } = fakeHost(true);
    const backend = createPreviewBackend(createMemoryStorage(), host);
    await backend.openUrl("https://example.test/");
    expect(opened).toEqual(["https://example.test/"]);
    expect(await backend.inBackground()).toBe(true);
    expect(await (await backend.fetch("https://example.test/")).text()).toBe("browser");
  });
});

describe("preview browser host", () => {
  function fakeBrowser(state: {
    hidden?: boolean;
    focus?: boolean;
    permission?: NotificationPermission;
    answer?: NotificationPermission;
  }) {
    const shown: [string, NotificationOptions | undefined][] = [];
    const opened: unknown[][] = [];
    let permission = state.permission ?? "default";
    const Notification = class {
      static get permission() {
        return permission;
      }
      static async requestPermission() {
        permission = state.answer ?? permission;
        return permission;
      }
      constructor(title: string, options?: NotificationOptions) {
        shown.push([title, options]);
      }
    };
    const globals: BrowserGlobals = {
      open: (...args: unknown[]) => opened.push(args),
      document: { hidden: state.hidden ?? false, hasFocus: () => state.focus ?? true },
      Notification,
      fetch: async () => new Response(""),
    };
    return { host: browserHost(globals), shown, opened };
  }

  it.each([
    [false, true, false],
    [false, false, true],
    [true, true, true],
    [true, false, true],
  ])("inBackground with hidden=%s and focus=%s is %s", (hidden, focus, expected) => {
    expect(fakeBrowser({ hidden, focus }).host.inBackground()).toBe(expected);
  });

  it.each([
    ["granted", undefined, 1],
    ["default", "granted", 1],
    ["default", "denied", 0],
    ["denied", "granted", 0],
  ] as const)("notify with permission %s (asked: %s) shows %i", async (permission, answer, count) => {
    const browser = fakeBrowser({ permission, answer });
    await browser.host.notify("Fatto", "Pronto");
    expect(browser.shown).toEqual(count ? [["Fatto", { body: "Pronto", icon: "/icon.png" }]] : []);
  });

  it("opens URLs in a new tab without an opener", () => {
    const browser = fakeBrowser({});
    browser.host.openTab("https://example.test/");
    expect(browser.opened).toEqual([["https://example.test/", "_blank", "noopener"]]);
  });
});
