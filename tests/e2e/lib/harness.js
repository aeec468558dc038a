// Test-scoped resources: everything a test starts through its harness is
// stopped when the test ends, a failing test keeps its trace and a last
// screenshot, and the test fails when an app process, a child of it, or an
// unknown request to a fake is left behind.
import { rmSync, writeFileSync } from "node:fs";
import { after, test } from "node:test";
import { startApp } from "./app.js";
import { startControlPlane } from "./controlplane.js";
import { openPage } from "./browser.js";
import { outputPath, slug } from "./paths.js";
import { startFakes } from "./fakes.js";
import { assertNoLeftovers, settleLeftovers } from "./processes.js";

export class Harness {
  constructor(name) {
    this.name = name;
    this.apps = [];
    this.controlPlanes = [];
    this.pages = [];
    this.fakeSets = [];
    this.homes = new Set();
  }

  async startFakes() {
    const fakes = await startFakes();
    this.fakeSets.push(fakes);
    return fakes;
  }

  /** startApp with this test's fakes (started on first use) unless given. */
  async startApp(options = {}) {
    const fakes = options.fakes ?? this.fakeSets[0] ?? (await this.startFakes());
    const app = await startApp({ ...options, fakes });
    this.apps.push(app);
    this.homes.add(app.home);
    return app;
  }

  /** startControlPlane, stopped when the test ends. */
  async startControlPlane(options = {}) {
    const cp = await startControlPlane(options);
    this.controlPlanes.push(cp);
    this.homes.add(cp.home);
    return cp;
  }

  /**
   * openPage, closed when the test ends. An address of one of this test's
   * apps gets a code no other page has used (each printed code is good once).
   */
  async openPage(url, options = {}) {
    const app = this.apps.find((a) => url.startsWith(`${a.origin}/`));
    const address = app ? await app.addressFor(url) : url;
    const page = await openPage(address, { name: this.name, ...options });
    this.pages.push(page);
    return page;
  }

  async cleanup(failed) {
    const problems = [];
    for (const page of this.pages.splice(0)) await page.close({ failed, label: this.name }).catch((e) => problems.push(e));
    // A failing test keeps the end of each app's log beside its screenshot:
    // a failure on a loaded CI machine is read from there.
    if (failed) {
      this.apps.forEach((app, i) => {
        const log = app.stderr();
        if (log) writeFileSync(outputPath("failures", `${slug(this.name)}-app-${i + 1}.log`), log);
      });
    }
    for (const app of this.apps.splice(0)) await app.stop().catch((e) => problems.push(e));
    for (const cp of this.controlPlanes.splice(0)) await cp.stop().catch((e) => problems.push(e));
    try {
      await settleLeftovers([...this.homes]);
    } catch (err) {
      problems.push(err);
    }
    for (const fakes of this.fakeSets) {
      try {
        fakes.assertNoUnknown();
      } catch (err) {
        problems.push(err);
      }
    }
    for (const fakes of this.fakeSets.splice(0)) await fakes.close();
    if (!failed && !process.env.QUENZA_E2E_KEEP) {
      for (const home of this.homes) rmSync(home, { recursive: true, force: true });
    }
    if (problems.length && !failed) throw problems[0];
  }
}

/**
 * Declares an end-to-end test whose function receives (t, harness).
 * @param {string} name
 * @param {(t: import('node:test').TestContext, h: Harness) => Promise<void>} fn
 * @param {import('node:test').TestOptions} [options]
 */
export function e2eTest(name, fn, options = {}) {
  // The bound is for a hung test; a loaded machine runs a sound one slowly.
  return test(name, { timeout: 180000, ...options }, async (t) => {
    const h = new Harness(name);
    let failed = false;
    try {
      await fn(t, h);
    } catch (err) {
      failed = true;
      throw err;
    } finally {
      await h.cleanup(failed);
    }
  });
}



// Whatever a file's tests leave running is reported once more at its end.
after(() => assertNoLeftovers());
