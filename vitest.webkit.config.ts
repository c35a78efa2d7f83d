import { availableParallelism } from "node:os";
import { defineConfig } from "vitest/config";

// Screens in the engine the program ships: the real pelmora-gui in WebKitGTK, driven over
// WebDriver under a private X server (needs the native build with PELMORA_TEST_HOOKS).
export default defineConfig({
  test: {
    // expect.poll waits as long as a hang's margin, not the default second a busy machine overruns.
    expect: { poll: { timeout: 30_000 } },
    include: ["tests/webkit/**/*.webkit.ts"],
    // A failed test prints the command that runs it again alone.
    setupFiles: ["tests/support/repeatOnFailure.ts"],
    environment: "node",
    testTimeout: 90000,
    hookTimeout: 90000,
    // Each file drives its own programs under its own display and HOME, so files run side by
    // side: one per two cores, up to three (a small machine runs them one at a time).
    maxWorkers: Math.max(1, Math.min(3, Math.floor(availableParallelism() / 2))),
  },
});
