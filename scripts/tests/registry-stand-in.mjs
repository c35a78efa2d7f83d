// A loopback stand-in for the npm registry: serves the files of one folder under the
// registry's tarball paths (/NAME/-/NAME-VERSION.tgz), 404 for anything else.
//
//   node registry-stand-in.mjs FOLDER PORT_FILE
//
// It writes its port to PORT_FILE once it listens and ends by itself after five minutes,
// so a test that dies cannot leave it running.
import { createServer } from "node:http";
import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";

const [folder, portFile] = process.argv.slice(2);
const server = createServer((request, response) => {
  const tarball = /^\/([^/]+)\/-\/([^/]+\.tgz)$/.exec(request.url ?? "");
  const file = tarball && tarball[2].startsWith(tarball[1]) ? tarball[2] : "";
  readFile(path.join(folder, file || "no such file")).then(
    (body) => {
      response.writeHead(200, { "content-type": "application/octet-stream" });
      response.end(body);
    },
    () => {
      response.writeHead(404);
      response.end("not found");
    },
  );
});
server.listen(0, "127.0.0.1", () => {
  void writeFile(portFile, String(server.address().port));
});
setTimeout(() => process.exit(0), 300_000).unref();
