import { defineConfig } from "vitest/config";

// Screen tests: the built page (dist/) in Debian's Chromium, as the browser preview.
export default defineConfig({
  test: {
    // expect.poll waits as long as a hang's margin, not the default second a busy machine overruns.
    expect: { poll: { timeout: 30_000 } },
    include: ["tests/screens/**/*.screen.ts"],
    environment: "node",
    testTimeout: 30000,
    hookTimeout: 60000,
    fileParallelism: false,
  },
});
