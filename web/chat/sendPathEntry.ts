// The code of a send, as one piece loaded when it is first needed (see sendPathLoad.ts): the
// turn, the provider's client, the tools and the records of a turn.
export { sendChat } from "./sendChat";
export { appendUserMessage, executeTurn, prepareTurn } from "./chatTurn";

// When the code came in, for the start-up profile and the tests that check it came late.
performance.mark("pelmora:send-path-loaded");
