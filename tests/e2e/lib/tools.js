// Fake command-line model tools, a controlled login shell, and local git
// repositories reached through file:// addresses.
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, closeSync, constants, existsSync, mkdirSync, openSync, unlinkSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { basename, dirname, join } from "node:path";
import { tempDir } from "./paths.js";

const DEFAULT_REPLIES = {
  claude: "Fake claude answer.",
  gemini: "Fake gemini answer.",
  ollama: "Fake ollama answer.",
};

function fakeTool(name) {
  // Logs each call (one line of arguments), answers version queries, waits
  // while <name>.hold is a FIFO nobody has written to (see `hold`), and
  // prints <name>.reply from its own folder (or a fixed answer).
  return `#!/bin/sh
here=$(dirname "$0")
printf '%s\\n' "$*" >> "$here/${name}.calls"
case "$1" in
  --version|-v|version) echo "${name} 1.0.0 (fake)"; exit 0 ;;
esac
if [ -p "$here/${name}.hold" ]; then read -r _ < "$here/${name}.hold"; fi
if [ -f "$here/${name}.exit" ]; then code=$(cat "$here/${name}.exit"); else code=0; fi
if [ -f "$here/${name}.reply" ]; then cat "$here/${name}.reply"; else echo "${DEFAULT_REPLIES[name]}"; fi
exit "$code"
`;
}

// Stands in for the desktop's opener: records each address, opens nothing,
// so no test ever starts a browser.
const FAKE_XDG_OPEN = `#!/bin/sh
here=$(dirname "$0")
printf '%s\\n' "$1" >> "$here/xdg-open.calls"
exit 0
`;

/**
 * Makes a folder with fake `claude`, `gemini` and `ollama` scripts, a fake
 * `xdg-open` that records the addresses in `xdg-open.calls`, and a
 * login shell that reports a search path with that folder first.
 * @param {{tools?: string[], dir?: string}} [options]
 */
export function makeFakeTools({ tools = ["claude", "gemini", "ollama"], dir = tempDir("bin") } = {}) {
  mkdirSync(dir, { recursive: true });
  for (const name of tools) {
    const path = join(dir, name);
    writeFileSync(path, fakeTool(name));
    chmodSync(path, 0o755);
  }
  const opener = join(dir, "xdg-open");
  writeFileSync(opener, FAKE_XDG_OPEN);
  chmodSync(opener, 0o755);
  const searchPath = `${dir}:/usr/local/bin:/usr/bin:/bin`;
  // The app replaces PATH with what `$SHELL -l -c 'echo $PATH'` prints.
  const shell = join(dir, "login-shell");
  writeFileSync(shell, `#!/bin/sh\necho '${searchPath}'\n`);
  chmodSync(shell, 0o755);
  return {
    dir,
    searchPath,
    shell,
    setReply: (name, text) => writeFileSync(join(dir, `${name}.reply`), text),
    setExitCode: (name, code) => writeFileSync(join(dir, `${name}.exit`), String(code)),
    callsFile: (name) => join(dir, `${name}.calls`),
    // From now on each call of the tool waits, after logging it, until
    // `release`: a test holds a tool mid-answer without ever sleeping.
    hold: (name) => execFileSync("mkfifo", [join(dir, `${name}.hold`)]),
    // Lets every waiting call go on, and later calls pass straight through.
    release: (name) => {
      const fifo = join(dir, `${name}.hold`);
      if (!existsSync(fifo)) return;
      // Opening the write end wakes the waiting readers and closing it ends
      // their read; the FIFO is gone before that, so no later call waits. Nobody
      // waiting (ENXIO): there is nothing to wake.
      let fd = null;
      try {
        fd = openSync(fifo, constants.O_WRONLY | constants.O_NONBLOCK);
      } catch (err) {
        if (err.code !== "ENXIO") throw err;
      }
      unlinkSync(fifo);
      if (fd !== null) closeSync(fd);
    },
  };
}

const GIT_ENV = {
  ...process.env,
  GIT_AUTHOR_NAME: "Quenza Test",
  GIT_AUTHOR_EMAIL: "test@quenza.invalid",
  GIT_COMMITTER_NAME: "Quenza Test",
  GIT_COMMITTER_EMAIL: "test@quenza.invalid",
  GIT_CONFIG_NOSYSTEM: "1",
  GIT_TERMINAL_PROMPT: "0",
};

function git(cwd, ...args) {
  return execFileSync("git", args, { cwd, env: GIT_ENV, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
}

/**
 * Makes a bare repository holding one commit of the given files.
 * @param {{files?: Record<string, string>, branch?: string, name?: string}} [options]
 * @returns {{path: string, url: string, branch: string, log: () => string}}
 */
export function makeBareRepo({ files = { "README.md": "# Test repository\n" }, branch = "main", name = "repo" } = {}) {
  const root = tempDir("git");
  const work = join(root, "work");
  const bare = join(root, `${name}.git`);
  mkdirSync(work);
  git(work, "init", "-q", "-b", branch);
  for (const [name, text] of Object.entries(files)) {
    const path = join(work, name);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, text);
  }
  git(work, "add", "-A");
  git(work, "commit", "-q", "-m", "Initial content");
  git(root, "clone", "-q", "--bare", work, bare);
  return {
    path: bare,
    url: `file://${bare}`,
    branch,
    log: () => git(bare, "log", "--oneline", branch),
  };
}

// The CGI head of git http-backend's answer: status and headers, then the body.
function cgiHead(buffer) {
  for (const separator of ["\r\n\r\n", "\n\n"]) {
    const end = buffer.indexOf(separator);
    if (end < 0) continue;
    let status = 200;
    const headers = {};
    for (const line of buffer.subarray(0, end).toString("latin1").split(/\r?\n/)) {
      const colon = line.indexOf(":");
      if (colon < 0) continue;
      const key = line.slice(0, colon).trim();
      const value = line.slice(colon + 1).trim();
      if (key.toLowerCase() === "status") status = Number.parseInt(value, 10);
      else headers[key] = value;
    }
    return { status, headers, body: buffer.subarray(end + separator.length) };
  }
  return null;
}

/**
 * Serves a bare repository over loopback HTTP with git's own smart-protocol
 * CGI (`git http-backend`), since chat links must be http(s) and the app's
 * clone is shallow, which the dumb protocol cannot serve.
 * @param {{path: string}} repo a repository made by makeBareRepo
 * @returns {Promise<{url: string, close: () => Promise<void>}>}
 */
export async function serveGitRepo(repo) {
  const root = dirname(repo.path);
  const server = createServer((req, res) => {
    const address = new URL(req.url, "http://127.0.0.1");
    const child = spawn("git", ["http-backend"], {
      env: {
        ...GIT_ENV,
        GIT_PROJECT_ROOT: root,
        GIT_HTTP_EXPORT_ALL: "1",
        PATH_INFO: decodeURIComponent(address.pathname),
        QUERY_STRING: address.search.slice(1),
        REQUEST_METHOD: req.method,
        CONTENT_TYPE: req.headers["content-type"] ?? "",
        ...(req.headers["content-length"] ? { CONTENT_LENGTH: req.headers["content-length"] } : {}),
        HTTP_CONTENT_ENCODING: req.headers["content-encoding"] ?? "",
        HTTP_GIT_PROTOCOL: req.headers["git-protocol"] ?? "",
        REMOTE_ADDR: "127.0.0.1",
      },
      stdio: ["pipe", "pipe", "ignore"],
    });
    req.pipe(child.stdin);
    let pending = Buffer.alloc(0);
    let started = false;
    child.stdout.on("data", (chunk) => {
      if (started) return void res.write(chunk);
      pending = Buffer.concat([pending, chunk]);
      const head = cgiHead(pending);
      if (!head) return;
      started = true;
      res.writeHead(head.status, head.headers);
      res.write(head.body);
    });
    child.on("close", () => {
      if (!started) res.writeHead(500);
      res.end();
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/${basename(repo.path)}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
