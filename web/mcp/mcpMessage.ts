// One message from an MCP server, whichever way it came (a line of a local server's output, an
// HTTP answer, an event of an answer's stream): the most it may hold, and the error that refuses
// a larger one before it is read any further.
import { messages } from "../texts/index";

/**
 * The most bytes of one message from a server. A message reaches the page and is parsed there
 * in one task, which costs in proportion to its size: a local server's line of 2 MiB of image or
 * text takes about 100 ms to arrive and be read on a busy machine, a list of 15,000 small tools
 * of that size twice as long (half of it the parse). Real servers list far less; an
 * image or a text of 1.5 MB still fits. The shell holds local servers' output lines to the same
 * bound (kMcpLineMaxBytes).
 */
export const MCP_MESSAGE_BYTES = 2 * 1024 * 1024;

/** A server's message (or an answer's announced length) over MCP_MESSAGE_BYTES, named with its server. */
export class McpTooLargeError extends Error {
  constructor(server: string) {
    super(messages.limits.mcpTooLarge(server, MCP_MESSAGE_BYTES / (1024 * 1024)));
    this.name = "McpTooLargeError";
  }
}
