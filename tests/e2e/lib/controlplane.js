// Starts the real control-plane service on a free loopback port with its own
// temporary data directory and a low password-hash cost.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { tempDir } from "./paths.js";
import { track } from "./processes.js";

export const CONTROL_PLANE_READY = /^Quenza control plane is running at (http:\/\/127\.0\.0\.1:(\d+))\s*$/;

export function controlPlanePath() {
  if (process.env.QUENZA_CONTROLPLANE_BINARY) return resolve(process.env.QUENZA_CONTROLPLANE_BINARY);
  const app = process.env.QUENZA_BINARY;
  if (!app) throw new Error("QUENZA_CONTROLPLANE_BINARY (or QUENZA_BINARY beside it) is not set");
  const beside = join(dirname(resolve(app)), "controlplane", "quenza-controlplane");
  if (!existsSync(beside)) throw new Error(`no control-plane binary at ${beside}`);
  return beside;
}

/**
 * @param {{testMode?: boolean, args?: string[], home?: string, timeoutMs?: number}} [options]
 * @returns {Promise<{url: string, port: number, home: string, dataDir: string, child: import('node:child_process').ChildProcess,
 *   stop: () => Promise<void>, requests: () => Promise<Array<{method: string, path: string, query: string, body: string}>>,
 *   clearRequests: () => Promise<void>, stderr: () => string}>}
 */
export async function startControlPlane(options = {}) {
  const home = options.home ?? tempDir("controlplane");
  const dataDir = join(home, "controlplane");
  const env = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: home,
    LANG: "C.UTF-8",
    QUENZA_LOG: process.env.QUENZA_LOG ?? "warn",
    ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "detect_leaks=0",
    ...(options.testMode ? { QUENZA_CP_TEST: "1" } : {}),
  };
  const args = ["--port", "0", "--data-dir", dataDir, "--kdf-log-n", "10", ...(options.args ?? [])];
  const child = spawn(controlPlanePath(), args, { env, stdio: ["ignore", "pipe", "pipe"] });
  track("quenza-controlplane", child, home);

  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => {
    stderr = (stderr + chunk).slice(-20000);
  });
  const url = await new Promise((resolveUrl, reject) => {
    const limit = options.timeoutMs ?? 30000;
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`the control plane printed no ready line within ${limit} ms; stderr:\n${stderr}`));
    }, limit);
    let pending = "";
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
      pending += chunk;
      let nl;
      while ((nl = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        const m = line.match(CONTROL_PLANE_READY);
        if (m) {
          clearTimeout(timer);
          resolveUrl(m[1]);
        }
      }
    });
    child.once("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`the control plane exited (${signal ?? code}) before it was ready; stderr:\n${stderr}`));
    });
  });

  let stopped = false;
  async function stop() {
    if (stopped) return;
    stopped = true;
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((done) => child.once("exit", done));
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
    await exited;
    clearTimeout(timer);
  }

  async function requests() {
    const response = await fetch(`${url}/__test/requests`);
    if (!response.ok) throw new Error(`the request log answered ${response.status} (start with testMode)`);
    return (await response.json()).requests;
  }

  async function clearRequests() {
    const response = await fetch(`${url}/__test/requests`, { method: "DELETE" });
    if (!response.ok) throw new Error(`the request log answered ${response.status} (start with testMode)`);
  }

  return { url, port: Number(new URL(url).port), home, dataDir, child, stop, requests, clearRequests, stderr: () => stderr };
}

/**
 * Points an app's sign-in screen at a running control-plane service, so the
 * screen's server check finds one instead of a refused connection (which
 * the browser logs as a console error). The service stops with the test.
 */
export async function seedAccountServer(h, app) {
  const { seedDeviceStorage } = await import("./storage.js");
  const cp = await h.startControlPlane();
  await seedDeviceStorage(app, { "quenza-cp-url": cp.url });
  return cp;
}

/**
 * One request to a running service as a signed-in page would send it; any
 * answer but 200 fails the test with the service's text.
 */
export async function controlPlaneCall(cp, method, path, body, token) {
  const headers = { "Content-Type": "application/json", ...(token ? { Authorization: `Bearer ${token}` } : {}) };
  const response = await fetch(`${cp.url}${path}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  assert.equal(response.status, 200, `${method} ${path}: ${await response.clone().text()}`);
  return response.json();
}
