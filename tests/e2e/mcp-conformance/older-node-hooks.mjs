// Module resolution hook: the suite's "fs" is a copy with a globSync when Node has none.
import fs from "node:fs";

const shim = new URL("./fs-with-glob.mjs", import.meta.url).href;

export async function resolve(specifier, context, next) {
  const suite = context.parentURL?.includes("/@modelcontextprotocol/conformance/");
  if (!fs.globSync && suite && (specifier === "fs" || specifier === "node:fs"))
    return { url: shim, shortCircuit: true };
  return next(specifier, context);
}
