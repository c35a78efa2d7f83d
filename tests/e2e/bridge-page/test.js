// Drives the bridge from the page and posts what it saw to the test harness through the
// shell's HTTP client.
const shell = window.__PELMORA__;
const ORIGIN = "pelmora://localhost";

async function call(command, args = {}) {
  const r = await fetch(`${ORIGIN}/__ipc/${command}`, {
    method: "POST",
    headers: { "content-type": "application/json", "x-pelmora-token": shell.token },
    body: JSON.stringify(args),
  });
  if (r.headers.get("x-pelmora-error") !== null) throw await r.text();
  if ((r.headers.get("content-type") ?? "").startsWith("application/octet-stream")) {
    return new Uint8Array(await r.arrayBuffer());
  }
  return JSON.parse(await r.text());
}

// A shell operation, answered as a command is.
async function shellCall(op, args = {}) {
  const r = await fetch(`${ORIGIN}/__shell/${op}`, {
    method: "POST",
    headers: { "content-type": "application/json", "x-pelmora-token": shell.token },
    body: JSON.stringify(args),
  });
  if (r.headers.get("x-pelmora-error") !== null) throw await r.text();
  return JSON.parse(await r.text());
}

async function http(url, init = {}) {
  const r = await fetch(`${ORIGIN}/__http/${init.id ?? Math.random().toString(36).slice(2)}`, {
    method: "POST",
    headers: {
      "content-type": "application/octet-stream",
      "x-pelmora-token": shell.token,
      "x-pelmora-http": encodeURIComponent(
        JSON.stringify({ url, method: init.method ?? "GET", headers: init.headers ?? [], ...init.meta }),
      ),
    },
    body: init.body ?? new Uint8Array(0),
    signal: init.signal,
  });
  if (r.headers.get("x-pelmora-error") !== null) throw await r.text();
  return r;
}

async function settle(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (e) {
    return { ok: false, error: typeof e === "string" ? e : String(e) };
  }
}

async function report(base, results) {
  await http(`${base}/results`, {
    method: "POST",
    headers: [["content-type", "application/json"]],
    body: new TextEncoder().encode(JSON.stringify(results)),
  });
}

// Sequential round trips of a command that does nothing, timed in the page.
async function bench(base) {
  // The page's clock is coarse (about 1 ms), so calls are timed in groups of 10: the
  // median and p99 are over the groups' per-call means.
  const times = [];
  const start = performance.now();
  for (let group = 0; group < 1000; group++) {
    const t0 = performance.now();
    for (let i = 0; i < 10; i++) await call("telegram_api_base");
    times.push((performance.now() - t0) / 10);
  }
  const total = performance.now() - start;
  times.sort((a, b) => a - b);
  await report(base, {
    calls: times.length * 10,
    meanMs: total / (times.length * 10),
    medianMs: times[Math.floor(times.length / 2)],
    p99Ms: times[Math.floor(times.length * 0.99)],
  });
  await call("test_exit", { code: 0 });
}

// A command's output through cmd_run and the page's listeners: the time from the call to
// "cmd-exit" for `seq`, against the same command writing to a file, both in the work folder
// the bench script gives.
async function commandOutputBench(base, work) {
  const lines = 200000;
  // What `seq` prints, made before any run: each run of lines heard is compared with its place
  // in it, so every line is checked in order without a call or an object per line.
  let expected = "";
  for (let n = 1; n <= lines; n++) expected += `${n}\n`;
  const runOnce = (id, command) =>
    new Promise((resolve) => {
      let count = 0;
      let at = 0;
      let inOrder = true;
      const t0 = performance.now();
      const out = shell.listenRuns("cmd-output", (run) => {
        if (run.id !== id) return;
        count += run.count;
        if (!expected.startsWith(run.text, at)) inOrder = false;
        at += run.text.length;
      });
      const exit = shell.listen("cmd-exit", (p) => {
        if (p.id !== id) return;
        shell.unlisten(out);
        shell.unlisten(exit);
        resolve({ ms: performance.now() - t0, count, inOrder: inOrder && at === expected.length, code: p.code });
      });
      call("cmd_run", { id, root: work, command });
    });
  const rounds = 9;
  const page = [],
    file = [];
  for (let i = 0; i < rounds; i++) {
    page.push(await runOnce(`page-${i}`, `seq 1 ${lines}`));
    file.push(await runOnce(`file-${i}`, `seq 1 ${lines} > out-${i}.txt`));
  }
  const median = (runs) => runs.map((r) => r.ms).sort((a, b) => a - b)[Math.floor(runs.length / 2)];
  await report(base, {
    lines,
    rounds,
    pageMs: median(page),
    fileMs: median(file),
    allDelivered: page.every((r) => r.count === lines && r.inOrder),
  });
  await call("test_exit", { code: 0 });
}

async function rawCall(command, bytes, headers) {
  const r = await fetch(`${ORIGIN}/__ipc/${command}`, {
    method: "POST",
    headers: { ...headers, "content-type": "application/octet-stream", "x-pelmora-token": shell.token },
    body: bytes,
  });
  if (r.headers.get("x-pelmora-error") !== null) throw await r.text();
  return JSON.parse(await r.text());
}

function nextEvent(name, predicate) {
  return new Promise((resolve) => {
    const id = shell.listen(name, (p) => {
      if (!predicate(p)) return;
      shell.unlisten(id);
      resolve(p);
    });
  });
}

// One or more real commands of every family, as the application calls them.
async function families(work) {
  const f = {};
  f.dataDir = await settle(call("data_dir"));
  f.write = await settle(call("fs_write", { root: work, path: "docs/nota.md", content: "riga uno\nciao Pelmora\n" }));
  f.read = await settle(call("fs_read", { root: work, path: "docs/nota.md" }));
  f.readMissing = await settle(call("fs_read", { root: work, path: "manca.txt" }));
  f.outside = await settle(call("fs_read", { root: work, path: "../fuori.txt" }));
  f.list = await settle(call("fs_list", { root: work, path: "", recursive: true }));
  f.search = await settle(call("fs_search", { root: work, query: "pelmora", limit: 10 }));
  const all = new Uint8Array(256).map((_, i) => i);
  f.writeBytes = await settle(rawCall("data_write_bytes", all, { path: encodeURIComponent("images/prova.bin") }));
  const bytes = await settle(call("fs_read_bytes", { root: null, path: "images/prova.bin" }));
  f.readBytes = bytes.ok ? Array.from(bytes.value) : bytes;
  // Named with stampOf, the identity of that file now, a line feed, then the bytes.
  const stamped = await settle(
    call("fs_read_bytes", { root: null, path: "images/prova.bin", stampOf: "images/prova.bin" }),
  );
  if (stamped.ok) {
    const end = stamped.value.indexOf(10);
    f.readStamped = {
      identity: new TextDecoder().decode(stamped.value.subarray(0, end)),
      bytes: Array.from(stamped.value.subarray(end + 1)),
    };
  } else f.readStamped = stamped;
  f.agents = await settle(call("find_agents_md", { root: work }));
  f.skill = await settle(call("skill_install", { src: `${work}/skill-src` }));
  f.snapshot = await settle(call("snapshot_create", { root: work, chat: "chat1", id: "snap1" }));
  await call("fs_write", { root: work, path: "docs/nota.md", content: "cambiato\n" });
  await call("fs_write", { root: work, path: "nuovo.txt", content: "dopo\n" });
  f.dryRun = await settle(call("snapshot_restore", { root: work, chat: "chat1", id: "snap1", dryRun: true }));
  f.restore = await settle(call("snapshot_restore", { root: work, chat: "chat1", id: "snap1", dryRun: false }));
  f.afterRestore = await settle(call("fs_read", { root: work, path: "docs/nota.md" }));
  f.snapshotDelete = await settle(call("snapshot_delete", { chat: "chat1", id: "snap1" }));
  f.delete = await settle(call("fs_delete", { root: work, path: "docs/nota.md" }));

  const lines = [];
  const done = nextEvent("cmd-exit", (p) => p.id === "c1");
  const out = shell.listen("cmd-output", (p) => p.id === "c1" && lines.push(`${p.stream}:${p.line}`));
  f.cmdRun = await settle(call("cmd_run", { id: "c1", root: work, command: "echo uno; echo due >&2; exit 3" }));
  f.cmdExit = await done;
  shell.unlisten(out);
  f.cmdLines = lines.sort();

  const echoed = nextEvent("mcp-line", (p) => p.id === "m#1");
  f.mcpStart = await settle(call("mcp_start", { id: "m#1", command: "cat", args: [], env: {}, cwd: null }));
  f.mcpSend = await settle(call("mcp_send", { id: "m#1", message: '{"jsonrpc":"2.0","id":1,"method":"ping"}' }));
  f.mcpLine = await echoed;
  const ended = nextEvent("mcp-exit", (p) => p.id === "m#1");
  f.mcpStop = await settle(call("mcp_stop", { id: "m#1" }));
  f.mcpExit = await ended;

  const port = await settle(call("live_start", { root: work }));
  f.livePort = port;
  f.liveList = await settle(call("live_list"));
  if (port.ok) {
    const inspected = await settle(
      call("page_inspect", { url: `http://127.0.0.1:${port.value}/pagina.html`, waitMs: 0, screenshot: true }),
    );
    f.inspect = inspected.ok
      ? {
          report: JSON.parse(inspected.value.report),
          screenshot: (inspected.value.screenshot ?? "").slice(0, 8),
          screenshotError: inspected.value.screenshotError,
        }
      : inspected;
  }
  f.inspectRefused = await settle(
    call("page_inspect", { url: "http://127.0.0.1:@esempio.it/", waitMs: 0, screenshot: false }),
  );
  f.liveStop = await settle(call("live_stop", { root: work }));
  return f;
}

// Leaves children of every kind running, then takes the exit path the harness asks for.
async function children(base, pid) {
  const job = await call("cli_job");
  await call("cmd_run", { id: "k1", root: "/tmp", command: "sleep 300" });
  await call("cmd_run", { id: "k2", root: "/tmp", command: "sleep 301 & sleep 302" });
  // A child in a session of its own that outlives its shell and holds the output.
  await call("cmd_run", { id: "k3", root: "/tmp", command: "setsid sleep 304 & echo su" });
  await call("mcp_start", { id: "s#1", command: "sleep", args: ["303"], env: {}, cwd: null });
  // A server that starts children of its own, one of them in another session.
  await call("mcp_start", {
    id: "s#2",
    command: "sh",
    args: ["-c", "sleep 305 & setsid sleep 306 & exec cat"],
    env: {},
    cwd: null,
  });
  const port = await call("live_start", { root: "/tmp" });
  await call("keep_awake", { on: true });
  if (job) {
    await call("cli_exit", { code: 7 });
    return;
  }
  const answer = await http(`${base}/results`, {
    method: "POST",
    headers: [["content-type", "application/json"]],
    body: new TextEncoder().encode(JSON.stringify({ ready: true, pid, port })),
  });
  if ((await answer.text()) === "exit") await call("test_exit", { code: 0 });
}

// A flood of numbered lines to a listener slowed down on purpose, then a kill: the harness
// measures the program's memory meanwhile; every line is checked.
async function flood(base, pid, yes = false) {
  const post = async (body) =>
    (
      await http(`${base}/results`, {
        method: "POST",
        headers: [["content-type", "application/json"]],
        body: new TextEncoder().encode(JSON.stringify(body)),
      })
    ).text();
  let count = 0;
  let mismatch = null; // the first line that is not the expected one
  const out = shell.listen("cmd-output", (p) => {
    if (p.id !== "f1") return;
    count += 1;
    if (mismatch === null && p.line !== (yes ? "y" : String(count))) mismatch = { count, line: p.line };
    if (!yes && count % 1000 === 0) {
      const t = performance.now();
      while (performance.now() - t < 2) {}
    }
  });
  const exited = nextEvent("cmd-exit", (p) => p.id === "f1");
  await post({ phase: "ready", pid });
  await call("cmd_run", { id: "f1", root: "/tmp", command: yes ? "yes" : "seq 1 1000000000" });
  await post({ phase: "flooding", pid });
  const t0 = performance.now();
  await call("cmd_kill", { id: "f1" });
  await post({ phase: "killed" });
  const exit = await exited;
  const killToExitMs = performance.now() - t0;
  shell.unlisten(out);
  // The killed command may have written only part of its last line, which still counts.
  const expected = yes ? "y" : String(count);
  const inOrder = mismatch === null || (mismatch.count === count && expected.startsWith(mismatch.line));
  await post({ phase: "done", count, inOrder, killToExitMs, code: exit.code });
  await call("test_exit", { code: 0 });
}

// A link with a download name, clicked by the page's script (no user at the controls).
async function downloadFromPage({ href, name }) {
  const link = document.createElement("a");
  link.href = href;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  await new Promise((done) => setTimeout(done, 1500));
  return { ok: true };
}

// Does what the harness asks, one step at a time: each post carries the last step's outcome
// and is answered with the next step ({call, args}, {shell, args} or {download}), or "exit".
async function remote(base) {
  let outcome = { ok: true, value: "ready" };
  for (;;) {
    const answer = await http(`${base}/results`, {
      method: "POST",
      headers: [["content-type", "application/json"]],
      body: new TextEncoder().encode(JSON.stringify(outcome)),
    });
    const text = await answer.text();
    if (text === "exit") return call("test_exit", { code: 0 });
    const step = JSON.parse(text);
    if (step.download) outcome = await downloadFromPage(step.download);
    else if (step.shell) outcome = await settle(shellCall(step.shell, step.args ?? {}));
    else outcome = await settle(call(step.call, step.args ?? {}));
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A command called with a body as it stands (not made with JSON.stringify), and extra headers.
async function callBody(command, body, headers = {}) {
  const r = await fetch(`${ORIGIN}/__ipc/${command}`, {
    method: "POST",
    headers: { ...headers, "content-type": "application/json", "x-pelmora-token": shell.token },
    body,
  });
  if (r.headers.get("x-pelmora-error") !== null) throw await r.text();
  return JSON.parse(await r.text());
}

// A failure's text, cut for the report (a refusal could be as long as what it quotes).
function summary(outcome) {
  if (outcome.ok) return outcome;
  return { ok: false, error: outcome.error.slice(0, 1000), length: outcome.error.length };
}

// Hostile requests and a killed process keeper: the shell answers, refuses briefly and keeps
// serving; the harness kills the keeper when asked.
async function limits(base, pid) {
  const post = async (body) =>
    (
      await http(`${base}/results`, {
        method: "POST",
        headers: [["content-type", "application/json"]],
        body: new TextEncoder().encode(JSON.stringify(body)),
      })
    ).text();
  const r = {};
  const depth = 100000;
  await call("test_loop_stall");
  r.deep = summary(
    await settle(callBody("test_echo", `{"value":${"[".repeat(depth)}${"]".repeat(depth)},"delayMs":0}`)),
  );
  r.afterDeep = await settle(call("test_echo", { value: "vivo", delayMs: 0 }));
  r.hugeArg = summary(await settle(call("cli_exit", { code: "a".repeat(50 * 1024 * 1024) })));
  r.requestsLoopStallMs = await call("test_loop_stall");
  // test_echo takes at most 1 MiB (its bound in the test shell).
  r.overBound = summary(await settle(call("test_echo", { value: "b".repeat(2 * 1024 * 1024), delayMs: 0 })));
  // A short body that declares its length: over the bound it is refused from the declaration
  // alone; within it, or declared as something other than a plain number, it is served.
  r.declared = [];
  for (const length of [String(1024 * 1024 + 1), String(1024 * 1024), "1e9"]) {
    const body = JSON.stringify({ value: "d", delayMs: 0 });
    r.declared.push([length, summary(await settle(callBody("test_echo", body, { "x-pelmora-length": length })))]);
  }

  // A 50 MB upload while small calls keep going: none of them waits behind it.
  const size = 50 * 1024 * 1024;
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i += 4096) bytes[i] = i & 0xff;
  let uploading = true;
  const waits = [];
  const ticker = (async () => {
    while (uploading) {
      const t0 = performance.now();
      await call("telegram_api_base");
      waits.push(performance.now() - t0);
      await sleep(10);
    }
  })();
  await sleep(50);
  await call("test_loop_stall");
  const t0 = performance.now();
  r.upload = await settle(rawCall("data_write_bytes", bytes, { path: encodeURIComponent("limiti/grande.bin") }));
  r.uploadMs = performance.now() - t0;
  uploading = false;
  await ticker;
  r.uploadLoopStallMs = await call("test_loop_stall");
  r.calls = waits.length;
  r.longestWaitMs = Math.max(...waits);
  const listed = await settle(call("fs_list", { root: null, path: "limiti", recursive: false }));
  r.uploaded = listed.ok ? listed.value.map((e) => [e.path, e.size]) : listed;

  // An MCP server whose program does not exist: its own text, not a broken pipe.
  r.mcpMissingStart = await settle(
    call("mcp_start", { id: "manca#1", command: "pelmora-programma-inesistente", args: [], env: {}, cwd: null }),
  );
  await sleep(500);
  r.mcpMissingSend = await settle(call("mcp_send", { id: "manca#1", message: "{}" }));
  await call("mcp_stop", { id: "manca#1" });

  // The keeper killed: commands and servers still start.
  await post({ phase: "kill-keeper", pid });
  const lines = [];
  const done = nextEvent("cmd-exit", (p) => p.id === "dopo");
  const out = shell.listen("cmd-output", (p) => p.id === "dopo" && lines.push(p.line));
  r.cmdAfterKill = await settle(call("cmd_run", { id: "dopo", root: "/tmp", command: "echo vivo" }));
  if (r.cmdAfterKill.ok) r.cmdAfterKillExit = await done;
  shell.unlisten(out);
  r.cmdAfterKillLines = lines;
  const echoed = nextEvent("mcp-line", (p) => p.id === "dopo#1");
  r.mcpAfterKill = await settle(call("mcp_start", { id: "dopo#1", command: "cat", args: [], env: {}, cwd: null }));
  r.mcpSendAfterKill = await settle(call("mcp_send", { id: "dopo#1", message: '{"eco":1}' }));
  if (r.mcpSendAfterKill.ok) r.mcpLineAfterKill = await Promise.race([echoed, sleep(5000).then(() => null)]);
  await call("mcp_stop", { id: "dopo#1" });

  // Every keeper killed at once: a start says why it cannot run.
  await post({ phase: "kill-every-keeper", pid });
  r.cmdWithoutKeeper = await settle(call("cmd_run", { id: "senza", root: "/tmp", command: "true" }));
  r.mcpWithoutKeeper = await settle(call("mcp_start", { id: "senza#1", command: "cat", args: [], env: {}, cwd: null }));
  await post({ phase: "done", ...r });
  await call("test_exit", { code: 0 });
}

async function run() {
  const results = {};
  const { port, mode, work, pid } = await call("test_config");
  const base = `http://127.0.0.1:${port}`;
  if (mode === "bench") return bench(base);
  if (mode === "cmd-bench") return commandOutputBench(base, work);
  if (mode === "children") return children(base, pid);
  if (mode === "flood") return flood(base, pid);
  if (mode === "yes-bench") return flood(base, pid, true);
  if (mode === "remote") return remote(base);
  if (mode === "limits") return limits(base, pid);

  results.json = await settle(call("telegram_api_base"));
  results.manifestOverride = await settle(call("update_manifest_override"));
  results.unknown = await settle(call("fs_List"));
  results.tooShort = await settle(call("fs_lis"));
  results.badArg = await settle(call("test_echo", { value: 1, delayMs: 0 }));
  results.missingArg = await settle(call("test_echo", { value: "x" }));
  const bytes = await settle(call("test_bytes"));
  results.bytes = bytes.ok ? Array.from(bytes.value) : bytes;
  results.error = await settle(call("test_error"));

  const order = [];
  await Promise.all([
    call("test_echo", { value: "lenta", delayMs: 600 }).then((v) => order.push(v)),
    call("test_echo", { value: "veloce", delayMs: 10 }).then((v) => order.push(v)),
  ]);
  results.asyncOrder = order;

  const seen = [];
  const done = new Promise((resolve) => {
    const out = shell.listen("cmd-output", (p) => seen.push(p.line));
    const exit = shell.listen("cmd-exit", (p) => {
      seen.push(`exit:${p.code}`);
      shell.unlisten(out);
      shell.unlisten(exit);
      resolve();
    });
  });
  await call("test_events", { id: "e1", count: 2000 });
  await done;
  results.events = {
    count: seen.length,
    inOrder: seen.every((v, i) => (i === seen.length - 1 ? v === "exit:null" : v === String(i))),
  };

  // A streamed answer arrives chunk by chunk, with upstream status and headers: the server
  // writes each piece once the one before has arrived here.
  const streamed = await http(`${base}/stream`);
  const reader = streamed.body.getReader();
  const chunks = [];
  for (;;) {
    const { done: end, value } = await reader.read();
    if (end) break;
    chunks.push(new TextDecoder().decode(value));
    await http(`${base}/stream-next`).then((r) => r.text());
  }
  results.stream = {
    status: streamed.headers.get("x-pelmora-http-status"),
    headers: JSON.parse(streamed.headers.get("x-pelmora-http-headers")),
    chunks,
  };
  const posted = await http(`${base}/echo?q=${"città"}`, {
    method: "POST",
    headers: [
      ["content-type", "text/plain"],
      ["x-prova", "si"],
    ],
    body: new TextEncoder().encode("corpo àè"),
  });
  results.post = { status: posted.headers.get("x-pelmora-http-status"), body: await posted.text() };

  // A body's start kept under a stamp, a later body sent as what follows it, and a stamp the
  // shell does not hold (answered at once, nothing sent on).
  const bodyText = async (r) => (await r.text()).split(" ").slice(4).join(" ");
  const encoded = (text) => new TextEncoder().encode(text);
  const whole = http(`${base}/echo`, {
    method: "POST",
    meta: { keep: { stamp: "s1", bytes: 12 } },
    body: encoded("àè inizio fine"),
  });
  const continued = (r) => http(`${base}/echo`, { method: "POST", meta: { prefix: "s1" }, body: encoded(r) });
  const missed = await http(`${base}/echo`, { method: "POST", meta: { prefix: "altro" }, body: encoded("x") });
  // A run handed over ahead (kept, nothing sent on) and put in its place in a later body.
  const held = await http(`${base}/echo?tenuto`, {
    method: "POST",
    meta: { keepOnly: true, keep: { stamp: "r1", bytes: 9 } },
    body: encoded("«corsa»"),
  });
  const more = await http(`${base}/echo?tenuto`, {
    method: "POST",
    meta: { keepOnly: true, prefix: "r1", keep: { stamp: "r1", bytes: 11 } },
    body: encoded("+2"),
  });
  const placed = http(`${base}/echo`, { method: "POST", meta: { prefix: "r1", at: 6 }, body: encoded("prima|dopo") });
  results.kept = {
    whole: await bodyText(await whole),
    continued: await bodyText(await continued("seguito")),
    again: await bodyText(await continued("e ancora")),
    held: [held.status, await held.text(), more.status],
    placed: await bodyText(await placed),
    miss: [
      missed.headers.get("x-pelmora-http-prefix"),
      missed.headers.get("x-pelmora-http-status"),
      await missed.text(),
    ],
  };

  const controller = new AbortController();
  const slow = http(`${base}/slow`, { signal: controller.signal, id: "slow-1" });
  const slowResponse = await slow;
  const slowReader = slowResponse.body.getReader();
  await slowReader.read();
  await fetch(`${ORIGIN}/__http_cancel/slow-1`, { method: "POST", headers: { "x-pelmora-token": shell.token } });
  controller.abort();
  results.aborted = await settle(slowReader.read().then(() => "read"));

  results.csp = await settle(fetch(`${base}/direct`).then((r) => r.status));
  results.noToken = await settle(
    fetch(`${ORIGIN}/__ipc/telegram_api_base`, { method: "POST", body: "{}" }).then(
      async (r) => `${r.status}:${await r.text()}`,
    ),
  );
  results.secondView = await settle(call("test_second_view"));
  results.cspHeader = await settle(fetch(`${ORIGIN}/index.html`).then((r) => r.headers.get("content-security-policy")));
  results.fallback = await settle(
    fetch(`${ORIGIN}/no/such/page`)
      .then((r) => r.text())
      .then((t) => t.includes("test.js")),
  );
  if (work) results.families = await families(work);

  await report(base, results);
  document.getElementById("status").textContent = "fatto";
  await call("test_exit", { code: 0 });
}

run().catch(async (e) => {
  document.getElementById("status").textContent = `errore: ${e}`;
});
