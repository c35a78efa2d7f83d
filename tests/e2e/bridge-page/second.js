// A second view of the app's own page, given the real token: its calls must be refused.
const token = location.hash.slice(1);
const hasInternals = typeof window.__PELMORA__ !== "undefined";
fetch("pelmora://localhost/__ipc/telegram_api_base", {
  method: "POST",
  headers: { "content-type": "application/json", "x-pelmora-token": token },
  body: "{}",
})
  .then(async (r) => {
    document.title = `done:${r.status}:${await r.text()}:${hasInternals}`;
  })
  .catch((e) => {
    document.title = `done:error:${e}:${hasInternals}`;
  });
