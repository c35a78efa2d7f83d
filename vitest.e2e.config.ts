import { availableParallelism } from "node:os";
import { defineConfig } from "vitest/config";

// End-to-end tests of the built programs (they need `make build` and xvfb-run).
export default defineConfig({
  test: {
    // expect.poll waits as long as a hang's margin, not the default second a busy machine overruns.
    expect: { poll: { timeout: 30_000 } },
    include: ["tests/**/*.e2e.ts"],
    // A failed test prints the command that runs it again alone.
    setupFiles: ["tests/support/repeatOnFailure.ts"],
    environment: "node",
    testTimeout: 120000,
    hookTimeout: 180000,
    // Each file drives its own programs under its own display and HOME, so files run side by
    // side: one per two cores, up to three (a small machine runs them one at a time).
    maxWorkers: Math.max(1, Math.min(3, Math.floor(availableParallelism() / 2))),
  },
});
