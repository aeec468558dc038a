// Debian's Chromium driven by playwright-core; no browser is downloaded.
import { rmSync } from "node:fs";
import { chromium } from "playwright-core";
import { speechWav } from "./audio.js";
import { outputPath, slug, tempDir } from "./paths.js";

export const CHROMIUM = process.env.QUENZA_CHROMIUM ?? "/usr/bin/chromium";

// Quiet, closed-network Chromium: without the background-networking flags it
// keeps trying outside hosts.
const BASE_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-dev-shm-usage",
  "--autoplay-policy=no-user-gesture-required",
];

// The microphone the page finds: Chromium's fake device playing the WAV with
// the permission given ("fake"), the machine's own devices, of which a test
// machine has none, with the permission given ("none"), or the fake device
// with the permission refused ("refused").
const MEDIA_ARGS = {
  fake: (wav) => ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream", `--use-file-for-fake-audio-capture=${wav}`],
  none: () => ["--use-fake-ui-for-media-stream"],
  refused: (wav) => ["--use-fake-device-for-media-stream", `--use-file-for-fake-audio-capture=${wav}`],
};

/**
 * Opens the address in a fresh Chromium profile.
 * @param {string} url
 * `initScript` runs in the page before any of the document's own scripts.
 * `reducedMotion: "reduce"` asks the page for no animations: without a GPU a
 * page that animates all the time gets few frames on a busy machine, and the
 * talk's listening measures the microphone once per frame.
 * `microphone` picks the microphone (MEDIA_ARGS). The profile folder is
 * `profile`; `close({keepProfile: true})` leaves it for the test to read.
 * @param {{width?: number, height?: number, wav?: string, trace?: boolean, name?: string, initScript?: string | Function, reducedMotion?: "reduce" | "no-preference", microphone?: "fake" | "none" | "refused"}} [options]
 */
export async function openPage(url, { width = 1440, height = 900, wav, trace = true, name = "page", initScript, reducedMotion, microphone = "fake" } = {}) {
  const profile = tempDir("chromium");
  const audio = microphone === "none" ? "" : (wav ?? speechWav());
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...BASE_ARGS, ...MEDIA_ARGS[microphone](audio)],
    viewport: { width, height },
    permissions: ["clipboard-read", "clipboard-write", ...(microphone === "refused" ? [] : ["microphone"])],
    ...(reducedMotion ? { reducedMotion } : {}),
  });
  if (trace) await context.tracing.start({ screenshots: true, snapshots: true });
  if (initScript) await context.addInitScript(initScript);
  const page = context.pages()[0] ?? (await context.newPage());

  /** @type {string[]} */
  const consoleErrors = [];
  /** @type {Array<{type: string, text: string}>} */
  const consoleMessages = [];
  page.on("console", (msg) => {
    consoleMessages.push({ type: msg.type(), text: msg.text() });
    if (msg.type() === "error") {
      const where = msg.location()?.url;
      consoleErrors.push(where ? `${msg.text()} (${where})` : msg.text());
    }
  });
  page.on("pageerror", (err) => consoleErrors.push(`page error: ${err.message}`));

  const navigationStart = Date.now();
  await page.goto(url, { waitUntil: "load" });

  let closed = false;
  return {
    context,
    page,
    profile,
    consoleErrors,
    consoleMessages,
    navigationStart,
    /** Saves a PNG of the page into the output folder and returns its path. */
    screenshot: async (file) => {
      const path = outputPath("screenshots", `${slug(file)}.png`);
      await page.screenshot({ path });
      return path;
    },
    /**
     * Closes the browser; with `failed` the trace (and a last screenshot) are
     * kept in the output folder for review.
     */
    close: async ({ failed = false, label = name, keepProfile = false } = {}) => {
      if (closed) return;
      closed = true;
      try {
        if (failed) {
          await page.screenshot({ path: outputPath("failures", `${slug(label)}.png`) }).catch(() => undefined);
          if (trace) await context.tracing.stop({ path: outputPath("traces", `${slug(label)}.zip`) });
        } else if (trace) {
          await context.tracing.stop();
        }
      } finally {
        await context.close();
        if (!keepProfile) rmSync(profile, { recursive: true, force: true });
      }
    },
  };
}

/**
 * Time of the page's first paint in milliseconds since navigation start, or
 * null when the browser reported none.
 */
export async function firstPaintMs(page) {
  return page.evaluate(() => {
    const entries = performance.getEntriesByType("paint");
    const paint = entries.find((e) => e.name === "first-contentful-paint") ?? entries.find((e) => e.name === "first-paint");
    return paint ? paint.startTime : null;
  });
}

// page.clock helpers: freeze the page's clock at a time, then move it.
export async function installClock(page, time) {
  await page.clock.install({ time: new Date(time) });
}

export async function advanceClock(page, ms) {
  await page.clock.runFor(ms);
}

/** Waits for the sign-in screen and the page's command API. */
export async function pageReady(page) {
  await page.getByTestId("sign-in").waitFor();
  await page.waitForFunction(() => window.__quenza !== undefined);
}
