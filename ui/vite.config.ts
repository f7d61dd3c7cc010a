import { defineConfig } from "vitest/config";
import { projectVersion } from "./version";

// index.html shows %VITE_FERNSIFT_VERSION%, which Vite fills in from the environment.
process.env.VITE_FERNSIFT_VERSION = projectVersion();

// The shell serves dist/ at app://localhost/ and hashes the single inline theme script of
// index.html for its content security policy, so the build must not add inline scripts of its
// own (hence no module-preload polyfill).
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
    testTimeout: 30_000,
    hookTimeout: 60_000,
    // One Chromium at a time keeps the two-core machine responsive.
    fileParallelism: false,
  },
});
