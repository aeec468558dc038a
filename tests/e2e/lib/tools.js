// Fake command-line model tools, a controlled login shell, and local git
// repositories reached through file:// addresses.
import { execFileSync } from "node:child_process";
import { chmodSync, closeSync, constants, existsSync, mkdirSync, openSync, unlinkSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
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
 * @param {{files?: Record<string, string>, branch?: string}} [options]
 * @returns {{path: string, url: string, branch: string, log: () => string}}
 */
export function makeBareRepo({ files = { "README.md": "# Test repository\n" }, branch = "main" } = {}) {
  const root = tempDir("git");
  const work = join(root, "work");
  const bare = join(root, "repo.git");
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
