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

async function http(url, init = {}) {
  const r = await fetch(`${ORIGIN}/__http/${init.id ?? Math.random().toString(36).slice(2)}`, {
    method: "POST",
    headers: {
      "content-type": "application/octet-stream",
      "x-pelmora-token": shell.token,
      "x-pelmora-http": encodeURIComponent(JSON.stringify({ url, method: init.method ?? "GET", headers: init.headers ?? [] })),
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
// "cmd-exit" for `seq`, against the same command writing to a file.
async function commandOutputBench(base) {
  const lines = 200000;
  const runOnce = (id, command) =>
    new Promise((resolve) => {
      let count = 0;
      let inOrder = true;
      const t0 = performance.now();
      const out = shell.listen("cmd-output", (p) => {
        if (p.id !== id) return;
        count += 1;
        if (p.line !== String(count)) inOrder = false;
      });
      const exit = shell.listen("cmd-exit", (p) => {
        if (p.id !== id) return;
        shell.unlisten(out);
        shell.unlisten(exit);
        resolve({ ms: performance.now() - t0, count, inOrder, code: p.code });
      });
      call("cmd_run", { id, root: "/tmp", command });
    });
  const page = [], file = [];
  for (let i = 0; i < 5; i++) {
    page.push(await runOnce(`page-${i}`, `seq 1 ${lines}`));
    file.push(await runOnce(`file-${i}`, `seq 1 ${lines} > "$(mktemp)"`));
  }
  const median = (runs) => runs.map((r) => r.ms).sort((a, b) => a - b)[Math.floor(runs.length / 2)];
  await report(base, {
    lines,
    pageMs: median(page),
    fileMs: median(file),
    allDelivered: page.every((r) => r.count === lines && r.inOrder),
  });
  await call("test_exit", { code: 0 });
}

async function run() {
  const results = {};
  const { port, mode } = await call("test_config");
  const base = `http://127.0.0.1:${port}`;
  if (mode === "bench") return bench(base);
  if (mode === "cmd-bench") return commandOutputBench(base);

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
  results.events = { count: seen.length, inOrder: seen.every((v, i) => i === seen.length - 1 ? v === "exit:null" : v === String(i)) };

  // A streamed answer arrives chunk by chunk, with upstream status and headers.
  const streamed = await http(`${base}/stream`);
  const reader = streamed.body.getReader();
  const chunks = [];
  const started = Date.now();
  for (;;) {
    const { done: end, value } = await reader.read();
    if (end) break;
    chunks.push({ text: new TextDecoder().decode(value), at: Date.now() - started });
  }
  results.stream = {
    status: streamed.headers.get("x-pelmora-http-status"),
    headers: JSON.parse(streamed.headers.get("x-pelmora-http-headers")),
    chunks,
  };
  const posted = await http(`${base}/echo?q=${"città"}`, {
    method: "POST",
    headers: [["content-type", "text/plain"], ["x-prova", "si"]],
    body: new TextEncoder().encode("corpo àè"),
  });
  results.post = { status: posted.headers.get("x-pelmora-http-status"), body: await posted.text() };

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
    fetch(`${ORIGIN}/__ipc/telegram_api_base`, { method: "POST", body: "{}" }).then(async (r) => `${r.status}:${await r.text()}`),
  );
  results.secondView = await settle(call("test_second_view"));
  results.cspHeader = await settle(fetch(`${ORIGIN}/index.html`).then((r) => r.headers.get("content-security-policy")));
  results.fallback = await settle(fetch(`${ORIGIN}/no/such/page`).then((r) => r.text()).then((t) => t.includes("test.js")));

  await report(base, results);
  document.getElementById("status").textContent = "fatto";
  await call("test_exit", { code: 0 });
}

run().catch(async (e) => {
  document.getElementById("status").textContent = `errore: ${e}`;
});
