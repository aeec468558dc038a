// Native-window smoke run: under a private X server the app opens its main
// window titled "Quenza" at 1440 × 900, no smaller than 900 × 600. Skipped for a build without the
// window (it then serves the page and prints its address instead).
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { binaryPath, makeFakeTools, tempDir, waitFor } from "../lib/index.js";
import { startXvfb } from "../lib/xvfb.js";
import { settleLeftovers, track } from "../lib/processes.js";

function hasTool(name) {
  try {
    execFileSync("sh", ["-c", `command -v ${name}`], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

const skip = !process.env.QUENZA_BINARY
  ? "QUENZA_BINARY is not set"
  : !hasTool("Xvfb") || !hasTool("xwininfo") || !hasTool("xdotool")
    ? "Xvfb, xwininfo (x11-utils) or xdotool is missing"
    : false;

test("the main window opens titled Quenza at 1440 × 900 and keeps its minimum size", { skip, timeout: 60000 }, async (t) => {
  const xvfb = await startXvfb();
  const home = tempDir("window");
  const xdgData = join(home, ".local", "share");
  mkdirSync(xdgData, { recursive: true });
  const tools = makeFakeTools({ dir: join(home, "bin") });
  const child = spawn(binaryPath(), ["--port", "0"], {
    env: {
      PATH: tools.searchPath,
      HOME: home,
      XDG_DATA_HOME: xdgData,
      XDG_RUNTIME_DIR: home,
      SHELL: tools.shell,
      DISPLAY: xvfb.display,
      QUENZA_TEST: "1",
      ASAN_OPTIONS: "detect_leaks=0",
      WEBKIT_DISABLE_COMPOSITING_MODE: "1",
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  track("quenza (window)", child, home);
  let stdout = "";
  let stderr = "";
  child.stdout.on("data", (c) => (stdout += c));
  child.stderr.on("data", (c) => (stderr += c));
  try {
    const outcome = await waitFor(
      () => {
        if (child.exitCode !== null) throw new Error(`the app exited ${child.exitCode}: ${stderr}`);
        const win = xvfb.windows().find((w) => w.name === "Quenza" && w.width > 1);
        if (win) return { win };
        return /Quenza is running at /.test(stdout) && !win ? { served: true } : null;
      },
      { what: "the main window", timeoutMs: 30000 },
    );
    if (outcome.served) {
      // Browser mode may print before the window maps: give the window a
      // chance before deciding that this build has none.
      const win = await waitFor(() => xvfb.windows().find((w) => w.name === "Quenza" && w.width > 1), {
        what: "a window",
        timeoutMs: 5000,
      }).catch(() => null);
      if (!win) {
        t.skip("this build serves the page without a native window");
        return;
      }
      outcome.win = win;
    }
    assert.equal(outcome.win.width, 1440);
    assert.equal(outcome.win.height, 900);

    // The minimum size holds against a smaller request from outside.
    execFileSync("xdotool", ["windowsize", outcome.win.id, "800", "500"], {
      env: { ...process.env, DISPLAY: xvfb.display },
    });
    const resized = await waitFor(
      () => {
        const win = xvfb.windows().find((w) => w.id === outcome.win.id);
        // Settled once it moved away from 1440 × 900 and is not below the
        // minimum; a window that never snaps back fails below.
        const moved = win && (win.width !== 1440 || win.height !== 900);
        return moved && win.width >= 900 && win.height >= 600 ? win : null;
      },
      { what: "the resized window", timeoutMs: 5000 },
    ).catch(() => xvfb.windows().find((w) => w.id === outcome.win.id));
    assert.ok(resized.width >= 900 && resized.height >= 600, `resized to ${resized.width} × ${resized.height}`);
  } finally {
    if (child.exitCode === null) {
      const exited = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await exited;
    }
    await xvfb.stop();
    await settleLeftovers([home]);
  }
});
