// The client command the MCP conformance suite starts for a scenario, with the scenario
// server's address as its last argument. The program under test is driven by the test
// itself: this hands the address over (to PELMORA_CONFORMANCE_RELAY) and ends when the test
// says the program is done with the server.
const address = process.argv.at(-1);
const relay = process.env.PELMORA_CONFORMANCE_RELAY;
if (!relay || !address) {
  console.error("usage: PELMORA_CONFORMANCE_RELAY=<url> node client.mjs <server-url>");
  process.exit(2);
}
const answer = await fetch(relay, { method: "POST", body: address, signal: AbortSignal.timeout(110_000) });
process.exit(answer.ok ? 0 : 1);
