// Engine cost of the turn loop: a scripted 100-step turn against a provider that answers at
// once (an in-process fetch serving ready-made event streams), and trimRequest and
// estimateTokens on a 2,000-message history. Targets: under 2 ms per step, under 20 ms per
// trim. Run by bench/engine-turn.sh.
import { createMemoryStorage, createPreviewBackend, DEMO_ROOT } from "../web/backend/preview";
import { estimateTokens, trimRequest } from "../web/engine/contextBudget";
import type { ProviderMessage } from "../web/provider/providerTypes";
import { ToolBox } from "../web/tools/toolbox";
import { runTurn } from "../web/engine/turn";

const STEPS = 100;
const sse = (value: unknown) => `data: ${JSON.stringify(value)}\n\n`;
const choice = (delta: object, finish: string | null = null) => ({
  choices: [{ index: 0, delta, finish_reason: finish }],
});

function stepStream(i: number, last: boolean): string {
  const events = last
    ? [choice({ content: "Fatto." }, "stop")]
    : [
        choice({ tool_calls: [{ index: 0, id: `c${i}`, function: { name: "read_file", arguments: "" } }] }),
        choice({ tool_calls: [{ index: 0, function: { arguments: '{"path":"README.md"}' } }] }),
        choice({}, "tool_calls"),
      ];
  return (
    [...events, { choices: [], usage: { prompt_tokens: 1000 + i, completion_tokens: 10 } }].map(sse).join("") +
    "data: [DONE]\n\n"
  );
}

/** A scripted turn of `steps` steps; gives the engine's time per step, the fake provider's own time left out. */
async function benchTurn(steps: number): Promise<number> {
  const streams = Array.from({ length: steps }, (_, i) => stepStream(i, i === steps - 1));
  let served = 0;
  let providerMs = 0;
  const http = {
    fetch: async () => {
      // Making the response is the provider's side too (Node loads its fetch classes on first use).
      const started = performance.now();
      const response = new Response(streams[served++], { headers: { "content-type": "text/event-stream" } });
      providerMs += performance.now() - started;
      return response;
    },
  };
  const backend = createPreviewBackend(createMemoryStorage(), {
    openTab: () => undefined,
    inBackground: () => false,
    notify: async () => undefined,
    fetch: () => Promise.reject(new Error("offline")),
  });
  const toolbox = new ToolBox({ backend, workspace: DEMO_ROOT, confirm: async () => true });
  const started = performance.now();
  const list = await runTurn({
    http,
    provider: { baseUrl: "http://bench.invalid/v1", apiKey: "" },
    model: "bench",
    system: "Sei Pelmora.",
    history: [{ id: "u", role: "user", content: "Leggi il README cento volte.", createdAt: 0 }],
    toolbox,
    signal: new AbortController().signal,
    maxSteps: steps,
    contextWindow: 128_000,
    onUpdate: () => undefined,
  });
  const total = performance.now() - started;
  if (list.filter((m) => m.role === "tool").length !== steps - 1) throw new Error("the scripted turn did not run");
  return (total - providerMs) / steps;
}

function history(n: number): ProviderMessage[] {
  const out: ProviderMessage[] = [{ role: "system", content: "Sei Pelmora." }];
  for (let i = 0; out.length < n; i++) {
    out.push({ role: "user", content: `Richiesta ${i}` });
    out.push({
      role: "assistant",
      content: null,
      tool_calls: [
        {
          id: `c${i}`,
          type: "function",
          function: { name: "read_file", arguments: JSON.stringify({ path: `src/f${i}.ts` }) },
        },
      ],
    });
    out.push({ role: "tool", tool_call_id: `c${i}`, content: `riga ${i}\n`.repeat(200) });
  }
  return out.slice(0, n);
}

function time(run: () => void, rounds = 20): number {
  run();
  const started = performance.now();
  for (let i = 0; i < rounds; i++) run();
  return (performance.now() - started) / rounds;
}

async function main(): Promise<void> {
  // A short turn first, as the other figures run once before timing: the runtime's first-use
  // loading (crypto, streams) and compilation are not the turn loop's cost.
  await benchTurn(5);
  const perStep = await benchTurn(STEPS);
  const request = history(2000);
  const estimate = time(() => void estimateTokens(request));
  const trim = time(() => void trimRequest(request, estimateTokens(request) / 2, 6));
  const lines = [
    [`engine time per step`, perStep, 2],
    [`estimateTokens, 2,000 messages`, estimate, 20],
    [`trimRequest, 2,000 messages`, trim, 20],
  ] as const;
  let ok = true;
  for (const [label, ms, target] of lines) {
    const pass = ms < target;
    ok &&= pass;
    console.log(`${label}: ${ms.toFixed(2)} ms (target < ${target} ms) ${pass ? "ok" : "TOO SLOW"}`);
  }
  if (!ok) process.exit(1);
}

void main();
