// The first end-to-end checks: the page served by the real app, the
// command client from the page, persistence of settings, and events.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { e2eTest, firstPaintMs, outputPath, pageReady, seedAccountServer, waitFor } from "../lib/index.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

// Without a stored session the root view settles on the sign-in screen.
e2eTest(
  "the page loads without console errors and getSettings resolves through the command client",
  async (t, h) => {
    const fakes = await h.startFakes();
    const app = await h.startApp({ fakes });
    await seedAccountServer(h, app);
    const view = await h.openPage(app.url);
    await pageReady(view.page);
    assert.match(await view.page.evaluate(() => window.__quenza.invoke("plugin:app|version")), /^\d+\.\d+\.\d+/);

    const settings = await view.page.evaluate(() => window.__quenza.commandApi.getSettings());
    assert.equal(Object.keys(settings).length, 30);
    assert.equal(settings.theme, "obsidian");
    assert.equal(settings.agentMode, "auto");

    // Start-up timings: process start to the printed address and to the
    // page's first paint, and the fakes.
    const paint = await firstPaintMs(view.page);
    const timings = {
      fakesStartupMs: Math.round(fakes.startupMs),
      appAddressMs: Math.round(app.startupMs),
      appToFirstPaintMs: paint === null ? null : Math.round(view.navigationStart - (performance.timeOrigin + app.spawnedAt) + paint),
    };
    writeFileSync(outputPath("timings.json"), `${JSON.stringify(timings, null, 2)}\n`);
    t.diagnostic(`start-up: ${JSON.stringify(timings)}`);

    const shot = await view.screenshot("shell-1440x900");
    t.diagnostic(`screenshot: ${shot}`);
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip },
);

e2eTest(
  "a setting saved from the page survives a reload and an app restart",
  async (_t, h) => {
    const app = await h.startApp();
    await seedAccountServer(h, app);
    const view = await h.openPage(app.url);
    await pageReady(view.page);
    await view.page.evaluate(() => window.__quenza.commandApi.saveSetting("agent_mode", "claude"));

    await view.page.reload();
    await pageReady(view.page);
    assert.equal(await view.page.evaluate(async () => (await window.__quenza.commandApi.getSettings()).agentMode), "claude");

    await view.close();
    await app.stop();
    const again = await h.startApp({ home: app.home });
    assert.notEqual(again.url, app.url);
    const second = await h.openPage(again.url);
    await pageReady(second.page);
    assert.equal(await second.page.evaluate(async () => (await window.__quenza.commandApi.getSettings()).agentMode), "claude");
    assert.deepEqual([...view.consoleErrors, ...second.consoleErrors], []);
  },
  { skip },
);

e2eTest(
  "events emitted by the back end reach a subscription made from the page, in order",
  async (_t, h) => {
    const app = await h.startApp();
    await seedAccountServer(h, app);
    const view = await h.openPage(app.url);
    await pageReady(view.page);
    await view.page.evaluate(async () => {
      window.__seen = [];
      window.__end = await window.__quenza.commandApi.on("feed-done", (p) => window.__seen.push(p));
    });

    const count = 200;
    for (let i = 0; i < count; i++) await app.invoke("plugin:event|emit", { event: "feed-done", payload: { n: i } });
    await view.page.waitForFunction((n) => window.__seen.length === n, count);
    const seen = await view.page.evaluate(() => window.__seen.map((p) => p.n));
    assert.deepEqual(seen, Array.from({ length: count }, (_, i) => i));

    // After the subscription ends, nothing more arrives.
    await view.page.evaluate(() => window.__end());
    await app.invoke("plugin:event|emit", { event: "feed-done", payload: { n: -1 } });
    await view.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
    await waitFor(async () => (await view.page.evaluate(() => window.__seen.length)) === count, { what: "no late event" });
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip },
);

e2eTest(
  "the page itself can fetch from the download site, and the model hub only through the app",
  async (_t, h) => {
    const fakes = await h.startFakes();
    fakes.download.route("GET", "/downloads/version.json", { json: { version: "9.9.9", notes: "", url: "" } });
    const app = await h.startApp({ fakes });
    const view = await h.openPage(app.url);
    await pageReady(view.page);
    const fetched = await view.page.evaluate(
      async ({ download, hub }) => {
        const version = await (await fetch(`${download}/downloads/version.json`)).json();
        const direct = await fetch(`${hub}/org/model/resolve/main/x.bin`).then(
          (r) => r.status,
          () => "refused",
        );
        return { version: version.version, direct };
      },
      { download: fakes.download.url, hub: fakes.modelHub.url },
    );
    assert.deepEqual(fetched, { version: "9.9.9", direct: "refused" });
    assert.equal(fakes.download.received("/downloads/version.json").at(-1).headers.origin, new URL(app.url).origin);
    assert.equal(fakes.modelHub.requests.length, 0);
    fakes.assertNoUnknown();
  },
  { skip },
);
