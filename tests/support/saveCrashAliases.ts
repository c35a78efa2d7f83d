// What stands for the parts of a data path that differ from run to run, so that a crash point
// keeps its name in every run and a failure can be asked for again by that name.
import type { Aliases } from "./killPoints";

/** A knowledge base's id and its documents' ids: their places are named alike. */
export const DATA_ALIASES: Aliases = [
  [/^data\/knowledge\/[^/]+\//, "data/knowledge/<base>/"],
  [/\/(index|terms)\/[^/]+\.(json|bin)$/, "/$1/<document>.$2"],
  // A document's texts folder, the folder itself too (its removal names it without a slash).
  [/\/texts\/[^/]+(?=\/|$)/, "/texts/<document>"],
];
