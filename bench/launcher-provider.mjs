// The provider of the launcher benchmark: a local OpenAI-compatible server whose every answer
// is one short streamed reply, so the job's own cost is what the benchmark sees. Prints its port.
import { createServer } from "node:http";

const reply = [
  { choices: [{ index: 0, delta: { role: "assistant", content: "Ciao." }, finish_reason: null }] },
  { choices: [{ index: 0, delta: {}, finish_reason: "stop" }] },
];
const server = createServer((req, res) => {
  req.resume();
  req.on("end", () => {
    if (req.method === "GET" && req.url?.endsWith("/models")) {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ object: "list", data: [{ id: "bench-model", object: "model" }] }));
      return;
    }
    res.writeHead(200, { "content-type": "text/event-stream" });
    res.end(reply.map((c) => `data: ${JSON.stringify(c)}\n\n`).join("") + "data: [DONE]\n\n");
  });
});
server.listen(0, "127.0.0.1", () => console.log(server.address().port));
process.on("SIGTERM", () => server.close(() => process.exit(0)));
