// Every child the harness starts is tracked here, so a test that leaves one
// running is found and reported (and the child ended).
import { readdirSync, readFileSync } from "node:fs";

/** @type {Set<{name: string, child: import('node:child_process').ChildProcess, home?: string}>} */
const live = new Set();

export function track(name, child, home) {
  const entry = { name, child, home };
  live.add(entry);
  child.once("exit", () => live.delete(entry));
  return entry;
}

export function untrack(entry) {
  live.delete(entry);
}

// Processes whose environment names the given temporary HOME: the app and
// anything it started (git, fake model tools, players).
export function processesUsingHome(home) {
  const found = [];
  const marker = `HOME=${home}`;
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      const environ = readFileSync(`/proc/${name}/environ`, "latin1").split("\0");
      if (!environ.includes(marker)) continue;
      const cmdline = readFileSync(`/proc/${name}/cmdline`, "latin1").split("\0").join(" ").trim();
      const stat = readFileSync(`/proc/${name}/stat`, "latin1");
      if (stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z")) continue;
      found.push({ pid: Number(name), cmdline });
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

/**
 * Throws when a tracked child is still running or a process still uses one
 * of the given temporary homes; ends every such process first. With homes,
 * only the tracked children of those homes count: a test that timed out
 * cleans up while the next test runs, and must not end that test's app.
 * Without, every tracked child counts (the end of a file).
 * @param {string[]} [homes]
 */
export function assertNoLeftovers(homes) {
  const scope = homes ? new Set(homes) : null;
  const swept = [...(homes ?? [])];
  const problems = [];
  for (const entry of [...live]) {
    if (scope && !(entry.home && scope.has(entry.home))) continue;
    if (entry.child.exitCode === null && entry.child.signalCode === null) {
      problems.push(`${entry.name} (pid ${entry.child.pid}) still running`);
      try {
        entry.child.kill("SIGKILL");
      } catch {
        // already gone
      }
      if (entry.home) swept.push(entry.home);
    }
    live.delete(entry);
  }
  for (const home of new Set(swept)) {
    for (const p of processesUsingHome(home)) {
      problems.push(`pid ${p.pid} (${p.cmdline}) still running with HOME=${home}`);
      try {
        process.kill(p.pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
  }
  if (problems.length) throw new Error(`left running after the test: ${problems.join("; ")}`);
}

/**
 * As assertNoLeftovers, after giving processes that are already ending
 * (children of a stopped app noticing their parent is gone) a short grace.
 * @param {string[]} [homes]
 * @param {{graceMs?: number}} [options]
 */
export async function settleLeftovers(homes = [], { graceMs = 3000 } = {}) {
  const deadline = Date.now() + graceMs;
  while (Date.now() < deadline && homes.some((h) => processesUsingHome(h).length > 0)) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assertNoLeftovers(homes);
}
