import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const E2E_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..");
export const REPO_ROOT = resolve(E2E_ROOT, "..", "..");

// Screenshots, traces and timings of a run (ignored by git).
export const OUTPUT_DIR = process.env.QUENZA_E2E_OUTPUT ?? join(E2E_ROOT, "output");

export function outputPath(...parts) {
  const path = join(OUTPUT_DIR, ...parts);
  mkdirSync(dirname(path), { recursive: true });
  return path;
}

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), `quenza-e2e-${prefix}-`));
}

// Test names become file names.
export function slug(text) {
  return String(text).toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "").slice(0, 80) || "test";
}

export function binaryPath() {
  const binary = process.env.QUENZA_BINARY;
  if (!binary) throw new Error("QUENZA_BINARY is not set: point it at the app binary (e.g. build/debug/quenza)");
  return resolve(binary);
}
