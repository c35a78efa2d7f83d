import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["web/**/*.test.ts", "web/**/*.test.tsx", "tests/**/*.test.ts"],
    environment: "node",
    testTimeout: 20000,
  },
});
