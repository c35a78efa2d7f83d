// The conformance suite names fs.globSync, which Node 22 brought; on an older Node it gets a
// stand-in that fails when called (the client scenarios never call it).
import { register } from "node:module";

register("./older-node-hooks.mjs", import.meta.url);
