// A private X server for the native-window smoke runs.
import { spawn, execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { track } from "./processes.js";
import { waitFor } from "./wait.js";

/** Starts Xvfb on the first free display from :90 and resolves with it. */
export async function startXvfb({ width = 1920, height = 1200 } = {}) {
  let display = 90;
  while (existsSync(`/tmp/.X11-unix/X${display}`) || existsSync(`/tmp/.X${display}-lock`)) display += 1;
  const child = spawn("Xvfb", [`:${display}`, "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp"], { stdio: "ignore" });
  track("Xvfb", child);
  const name = `:${display}`;
  await waitFor(() => {
    try {
      execFileSync("xwininfo", ["-root", "-display", name], { stdio: "ignore" });
      return true;
    } catch {
      return false;
    }
  }, { what: `Xvfb on ${name}`, timeoutMs: 15000 });
  return {
    display: name,
    /** Windows by name: [{id, name, width, height}] from xwininfo. */
    windows: () => {
      const tree = execFileSync("xwininfo", ["-root", "-tree", "-display", name], { encoding: "utf8" });
      return [...tree.matchAll(/^\s*(0x[0-9a-f]+) "([^"]*)".*?(\d+)x(\d+)[+-]/gm)].map((m) => ({
        id: m[1],
        name: m[2],
        width: Number(m[3]),
        height: Number(m[4]),
      }));
    },
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve();
        child.once("exit", () => resolve());
        child.kill("SIGTERM");
      }),
  };
}
