import { defineConfig } from "vitest/config";

// Screen tests: the built page (dist/) in Debian's Chromium, as the browser preview.
export default defineConfig({
  test: {
    include: ["tests/screens/**/*.screen.ts"],
    environment: "node",
    testTimeout: 30000,
    hookTimeout: 60000,
    fileParallelism: false,
  },
});
