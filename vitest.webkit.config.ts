import { defineConfig } from "vitest/config";

// Screens in the engine the program ships: the real pelmora-gui in WebKitGTK, driven over
// WebDriver under a private X server (needs the native build with PELMORA_TEST_HOOKS).
export default defineConfig({
  test: {
    include: ["tests/webkit/**/*.webkit.ts"],
    environment: "node",
    testTimeout: 90000,
    hookTimeout: 90000,
    fileParallelism: false,
  },
});
