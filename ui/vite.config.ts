import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { devProxy } from "./dev-proxy";

// The built-in control-plane address comes from the shell configuration, the
// same file the app's own policy is built from.
const appConfig = JSON.parse(readFileSync(join(__dirname, "..", "config", "app.json"), "utf8"));

// The speech runtime loads its WebAssembly engine at run time; the page ships
// its own copies so that no code comes from outside the app.
const SPEECH_RUNTIME_DIR = join(__dirname, "node_modules", "@huggingface", "transformers", "dist");
const SPEECH_RUNTIME_FILES = ["ort-wasm-simd-threaded.jsep.wasm", "ort-wasm-simd-threaded.jsep.mjs"];

function speechRuntimeFiles(): Plugin {
  return {
    name: "quenza-speech-runtime",
    apply: "build",
    generateBundle() {
      for (const file of SPEECH_RUNTIME_FILES) {
        this.emitFile({ type: "asset", fileName: `ort/${file}`, source: readFileSync(join(SPEECH_RUNTIME_DIR, file)) });
      }
    },
  };
}

// The page is served by the app's loopback bridge in production; during
// development Vite serves it and forwards the bridge paths to a running app
// whose printed address is given in QUENZA_DEV_URL.
const bridgeProxy = await devProxy(process.env.QUENZA_DEV_URL);

export default defineConfig({
  root: __dirname,
  base: "/",
  esbuild: { jsx: "automatic" },
  plugins: [speechRuntimeFiles()],
  define: {
    __QUENZA_CONTROL_PLANE_URL__: JSON.stringify(appConfig.controlPlane.url),
    __QUENZA_SPEECH_MODEL__: JSON.stringify(appConfig.speechModel),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    sourcemap: false,
    // Fonts stay separate files so the embedded table can store them once.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  server: {
    port: 5173,
    strictPort: true,
    host: "127.0.0.1",
    proxy: bridgeProxy,
  },
  test: {
    // Pure logic runs in Node; files that render declare jsdom themselves.
    environment: "node",
    include: ["**/*.test.ts", "**/*.test.tsx"],
    exclude: ["node_modules/**", "dist/**"],
    pool: "threads",
    testTimeout: 20000,
  },
});
