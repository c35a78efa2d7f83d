import { defineConfig } from "vitest/config";

// Screen tests: the built page (dist/) in Debian's Chromium, as the browser preview.
export default defineConfig({
  test: {
    // expect.poll waits as long as a hang's margin, not the default second a busy machine overruns.
    expect: { poll: { timeout: 30_000 } },
    include: ["tests/screens/**/*.screen.ts"],
    environment: "node",
    // A hang's margin, not a speed target: on a busy machine a page of every rail page in
    // both colour schemes takes many times what it takes on a quiet one.
    testTimeout: 180_000,
    hookTimeout: 180_000,
    fileParallelism: false,
  },
});
