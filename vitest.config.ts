import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    // expect.poll waits as long as a hang's margin, not the default second a busy machine overruns.
    expect: { poll: { timeout: 30_000 } },
    include: ["web/**/*.test.ts", "web/**/*.test.tsx", "tests/**/*.test.ts"],
    environment: "node",
    // A hang's margin, not a speed target: on a 2-core or busy machine the larger cases
    // (megabytes encoded, documents chunked) take many times what they take on a quiet one.
    testTimeout: 180_000,
  },
});
