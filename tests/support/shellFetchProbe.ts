// Helpers for scripts run in the real page (`runInPage`) that call the shell's HTTP client.

/** The page's side: the shell's HTTP transport called as the facade calls it, and a heartbeat. */
export const PROBE_HELPERS = String.raw`
const token = window.__PELMORA__.token;
let serial = 0;
async function shellFetch(url, { method = "GET", headers = [], body = "" } = {}) {
  const id = "probe-" + ++serial;
  const meta = encodeURIComponent(JSON.stringify({ url, method, headers }));
  let r;
  try {
    r = await fetch("pelmora://localhost/__http/" + id, {
      method: "POST",
      headers: { "content-type": "application/octet-stream", "x-pelmora-token": token, "x-pelmora-http": meta },
      body,
    });
  } catch (err) {
    // A body that fails before its first byte fails the fetch itself.
    return { status: 0, bytes: 0, whole: false, error: String(err) };
  }
  if (r.headers.get("x-pelmora-error") !== null) return { refused: await r.text() };
  const status = Number(r.headers.get("x-pelmora-http-status"));
  const reader = r.body.getReader();
  let bytes = 0;
  let text = "";
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      bytes += value.length;
      if (text.length < 4096) text += new TextDecoder().decode(value.subarray(0, 4096));
    }
    // A relayed body ends as a body does even when cut: the shell tells how it ended.
    if (r.headers.get("x-pelmora-http-ending") === "ask") {
      const told = await (await fetch("pelmora://localhost/__http_end/" + id, { method: "POST", headers: { "x-pelmora-token": token } })).json();
      if (!told.whole) return { status, bytes, whole: false, error: told.reason };
    }
    return { status, bytes, text: text.slice(0, 4096), whole: true };
  } catch (err) {
    return { status, bytes, whole: false, error: String(err) };
  }
}
/** The longest wait for a command of the bridge while 'work' runs: the main loop's heartbeat. */
async function withHeartbeat(work) {
  let running = true;
  let longest = 0;
  let beats = 0;
  const beat = (async () => {
    while (running) {
      const start = performance.now();
      await fetch("pelmora://localhost/__ipc/data_dir", {
        method: "POST",
        headers: { "content-type": "application/json", "x-pelmora-token": token },
        body: "{}",
      }).then((r) => r.text());
      longest = Math.max(longest, performance.now() - start);
      beats++;
      await sleep(20);
    }
  })();
  const result = await work();
  running = false;
  await beat;
  return { ...result, longest, beats };
}
`;
