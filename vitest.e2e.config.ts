import { defineConfig } from "vitest/config";

// End-to-end tests of the built programs (they need `make build` and xvfb-run).
export default defineConfig({
  test: {
    include: ["tests/**/*.e2e.ts"],
    environment: "node",
    testTimeout: 120000,
    hookTimeout: 180000,
    fileParallelism: false,
  },
});
