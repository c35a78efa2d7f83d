// The console relay between a console telegram job and the bot of a running program.
export * from "./cliText";
export * from "./relayFiles";
