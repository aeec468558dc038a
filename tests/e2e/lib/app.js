// Starts the real app binary headless on a free loopback port, with its own
// temporary HOME and data directory, a controlled login shell and search
// path, the dialog answer queue, and every outside address pointed at the
// loopback fakes.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { binaryPath, tempDir } from "./paths.js";
import { track } from "./processes.js";
import { makeFakeTools } from "./tools.js";

export const ADDRESS_LINE = /^Quenza is running at (http:\/\/127\.0\.0\.1:(\d+)\/\?code=([0-9a-f]{32}))\s*$/;
export const IDENTIFIER = "com.velmora.quenza";

/**
 * @typedef {object} StartOptions
 * @property {Record<string, string>} [env] extra environment (wins over the defaults)
 * @property {Array<object>} [dialogs] answers for file dialogs, in order: {"open": path|paths|null}, {"save": path|null}, {"message": bool}, {"error": text}
 * @property {{env: Record<string, string>}} [fakes] started fakes whose addresses the app uses
 * @property {string} [home] reuse a HOME (and so a data directory) of an earlier start
 * @property {ReturnType<typeof makeFakeTools>} [tools] fake model tools (made when missing)
 * @property {string[]} [args] further command-line arguments
 * @property {number} [timeoutMs] how long to wait for the address line
 */

/**
 * @param {StartOptions} [options]
 */
export async function startApp(options = {}) {
  const home = options.home ?? tempDir("home");
  const xdgData = join(home, ".local", "share");
  const dataDir = join(xdgData, IDENTIFIER);
  mkdirSync(xdgData, { recursive: true });
  const tools = options.tools ?? makeFakeTools({ dir: join(home, "bin") });

  const dialogQueue = join(home, "dialog-queue.json");
  if (!existsSync(dialogQueue) || options.dialogs) writeJson(dialogQueue, options.dialogs ?? []);

  // Nothing outside loopback: without given fakes every service address
  // points at a closed loopback port.
  const closed = "http://127.0.0.1:9";
  const env = {
    PATH: tools.searchPath,
    HOME: home,
    XDG_DATA_HOME: xdgData,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_CACHE_HOME: join(home, ".cache"),
    TMPDIR: process.env.TMPDIR ?? "/tmp",
    SHELL: tools.shell,
    LANG: "C.UTF-8",
    QUENZA_TEST: "1",
    QUENZA_LOG: process.env.QUENZA_LOG ?? "warn",
    ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "detect_leaks=0",
    QUENZA_OPENAI_BASE_URL: closed,
    QUENZA_ANTHROPIC_BASE_URL: closed,
    QUENZA_GOOGLE_BASE_URL: closed,
    QUENZA_TAVILY_BASE_URL: closed,
    QUENZA_MARKET_BASE_URL: closed,
    QUENZA_REALTIME_URL: "ws://127.0.0.1:9",
    QUENZA_DOWNLOAD_URL: closed,
    QUENZA_MODEL_HUB_URL: closed,
    ...(options.fakes?.env ?? {}),
    ...(options.env ?? {}),
  };

  // `realDialogs`: no prepared answers, so the page meets browser mode's
  // dialogs as a user's browser does and answers with its own chooser.
  const dialogArgs = options.realDialogs ? [] : ["--test-dialogs", dialogQueue];
  const args = ["--headless", "--port", "0", ...dialogArgs, ...(options.args ?? [])];
  const spawnedAt = performance.now();
  const child = spawn(binaryPath(), args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const entry = track("quenza", child, home);

  let stderr = "";
  let stdout = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => {
    stderr = (stderr + chunk).slice(-20000);
  });

  // Every address the app prints is good once: the harness trades the first
  // for the secret as a page would, and hands each later one to one page.
  const addresses = [];
  const waiters = [];
  let handedOut = 0;
  let ended = null;
  const settle = () => {
    while (waiters.length && (handedOut < addresses.length || ended)) {
      const waiter = waiters.shift();
      if (handedOut < addresses.length) waiter.resolve(addresses[handedOut++]);
      else waiter.reject(ended);
    }
  };
  const nextAddress = (what, timeoutMs = 30000) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        const at = waiters.indexOf(waiter);
        if (at >= 0) waiters.splice(at, 1);
        reject(new Error(`the app printed no ${what} within ${timeoutMs} ms; stdout:\n${stdout}\nstderr:\n${stderr}`));
      }, timeoutMs);
      const waiter = {
        resolve: (value) => (clearTimeout(timer), resolve(value)),
        reject: (err) => (clearTimeout(timer), reject(err)),
      };
      waiters.push(waiter);
      settle();
    });
  let pending = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => {
    stdout += chunk;
    pending += chunk;
    let nl;
    while ((nl = pending.indexOf("\n")) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      const match = line.match(ADDRESS_LINE);
      if (match) addresses.push(match[1]);
    }
    settle();
  });
  child.once("exit", (code, signal) => {
    ended = new Error(`the app exited (${signal ?? code}); stdout:\n${stdout}\nstderr:\n${stderr}`);
    settle();
  });
  child.once("error", (err) => {
    ended = err;
    settle();
  });

  let first;
  try {
    first = await nextAddress("address", options.timeoutMs ?? 30000);
  } catch (err) {
    child.kill("SIGKILL");
    throw err;
  }
  const readyAt = performance.now();
  const parsed = new URL(first);
  const origin = parsed.origin;
  const token = await exchangePageCode(origin, parsed.searchParams.get("code"));
  // The exchange used up the printed address: the app has printed the next.
  const url = await nextAddress("fresh address after the exchange");
  const codeOf = (address) => new URL(address).searchParams.get("code");
  const given = new Set([codeOf(first)]);

  /**
   * An address of this app for one more page: `wanted` (an address of this
   * app, e.g. `url` with a further query) with a code no page has been given
   * yet; waits for the app to print one when needed.
   */
  async function addressFor(wanted) {
    const target = new URL(wanted);
    let code = target.searchParams.get("code");
    if (!code || given.has(code) || !addresses.some((a) => codeOf(a) === code)) {
      code = codeOf(await nextAddress("fresh address for another page"));
    }
    given.add(code);
    target.searchParams.set("code", code);
    return target.href;
  }

  let stopped = false;
  async function stop() {
    if (stopped) return;
    stopped = true;
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((resolve) => child.once("exit", resolve));
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
    await exited;
    clearTimeout(timer);
  }

  return {
    url,
    addressFor,
    origin,
    token,
    port: Number(parsed.port),
    home,
    dataDir,
    tools,
    child,
    entry,
    stop,
    /** Milliseconds from spawn to the printed address. */
    startupMs: readyAt - spawnedAt,
    spawnedAt,
    stderr: () => stderr,
    stdout: () => stdout,
    /** Calls a command through the bridge as the main window would. */
    invoke: (cmd, cmdArgs = {}) => bridgeInvoke(origin, token, cmd, cmdArgs),
    /** Adds answers to the dialog queue while the app runs. */
    queueDialogs: (...answers) => {
      const queue = JSON.parse(readFileSync(dialogQueue, "utf8"));
      writeJson(dialogQueue, [...queue, ...answers]);
    },
    dialogQueue,
  };
}

/**
 * POST /page-code with a printed address's code, as a tool does; resolves
 * with the window secret and rejects with the app's reason.
 */
export async function exchangePageCode(origin, code) {
  const response = await fetch(`${origin}/page-code`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ code }),
  });
  const text = await response.text();
  if (response.status !== 200) throw Object.assign(new Error(`/page-code answered ${response.status}: ${text}`), { status: response.status, text });
  return JSON.parse(text).secret;
}

/**
 * POST /ipc with the window secret in the header; resolves with the result
 * and rejects with the command's error text.
 */
export async function bridgeInvoke(origin, token, cmd, args = {}) {
  const response = await fetch(`${origin}/ipc`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Quenza-Token": token },
    body: JSON.stringify({ cmd, args }),
  });
  const text = await response.text();
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    throw new Error(`bridge answered ${response.status}: ${text}`);
  }
  if ("error" in body) throw Object.assign(new Error(body.error), { commandError: body.error });
  return body.ok;
}

function writeJson(path, value) {
  const tmp = `${path}.tmp`;
  writeFileSync(tmp, JSON.stringify(value));
  renameSync(tmp, path);
}
