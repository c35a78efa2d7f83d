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
    fileParallelism: false,
  },
});
