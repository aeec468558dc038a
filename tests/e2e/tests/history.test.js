// Browser mode against the real app: the printed address opened in real
// Chromium with a profile on disk. Chromium records the address it commits
// before any script of the page runs, and it keeps the addresses a visit was
// redirected from, answered 404 for, or replaced by the page's own script.
// The printed address therefore carries only a single-use code, which the
// page trades for the window secret: once the browser has closed, its
// history database holds the visits, and of the app's addresses nothing but
// spent codes.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, rmSync } from "node:fs";
import http from "node:http";
import { join } from "node:path";
import { e2eTest, exchangePageCode, openPage, tempDir } from "../lib/index.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

const SPENT = "This address was already used: open the newest address in the terminal where Quenza runs.";

// Everything the history database holds, as SQL text, read from a copy.
function historyDump(profile) {
  const file = join(profile, "Default", "History");
  assert.ok(existsSync(file), `no history database in ${profile}`);
  const copy = join(tempDir("history"), "History");
  copyFileSync(file, copy);
  return execFileSync("sqlite3", [copy, ".dump"], { encoding: "utf8", maxBuffer: 64 * 1024 * 1024 });
}

const urls = (dump) => [...dump.matchAll(/INSERT INTO urls VALUES\(\d+,'([^']*)'/g)].map((m) => m[1]);

// Another loopback server that sends every visit on to `location()`, as a
// link in a mail or a chat would.
async function redirector(location) {
  const server = http.createServer((_req, res) => {
    res.writeHead(302, { Location: location() });
    res.end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () =>
      new Promise((resolve) => {
        server.close(resolve);
        server.closeAllConnections();
      }),
  };
}

const reachesTheApp = async (page) => {
  await page.getByTestId("sign-in").waitFor();
  await page.waitForFunction(() => window.__quenza !== undefined);
  assert.equal(typeof (await page.evaluate(() => window.__quenza.commandApi.getSettings())), "object");
};

e2eTest(
  "the printed address leaves no secret in any row of the browser's history, and the page it opens still reaches the app",
  async (_t, h) => {
    const app = await h.startApp();
    assert.ok(!app.url.includes(app.token), app.url);
    assert.match(app.url, /\/\?code=[0-9a-f]{32}$/);
    const view = await h.openPage(app.url);
    const { page } = view;
    await reachesTheApp(page);
    assert.equal(page.url(), `${app.origin}/`);

    await page.reload({ waitUntil: "load" });
    await reachesTheApp(page);

    // A link to the app through another server's redirect, with a code of
    // its own, and an address of the app that does not exist.
    let sent = null;
    const other = await redirector(() => sent);
    try {
      sent = await app.addressFor(app.url);
      await page.goto(`${other.origin}/go`, { waitUntil: "load" });
      await reachesTheApp(page);
      assert.equal(page.url(), `${app.origin}/`);
    } finally {
      await other.close();
    }
    // The app answers it with an empty 404, which Chromium shows as its own
    // error page (and records no visit of).
    await assert.rejects(page.goto(`${app.origin}/no-such-page`), /ERR_HTTP_RESPONSE_CODE_FAILURE/);

    await view.close({ keepProfile: true });
    try {
      const dump = historyDump(view.profile);
      const visited = urls(dump);
      // The printed address, the page's own replacement, the redirect and
      // where it led.
      for (const want of [app.url, `${app.origin}/`, `${other.origin}/go`, sent]) {
        assert.ok(visited.includes(want), `${want} is not recorded: ${visited.join(", ")}`);
      }
      assert.ok(!dump.includes(app.token), `the history holds the secret: ${visited.join(", ")}`);
      // What it holds of the app's addresses are codes used up.
      const codes = visited.map((u) => new URL(u).searchParams.get("code")).filter(Boolean);
      assert.deepEqual([...new Set(codes)].sort(), [new URL(app.url).searchParams.get("code"), new URL(sent).searchParams.get("code")].sort());
      for (const code of codes) {
        await assert.rejects(exchangePageCode(app.origin, code), (err) => err.status === 401 && err.text === SPENT);
      }
    } finally {
      rmSync(view.profile, { recursive: true, force: true });
    }
  },
  { skip },
);

e2eTest(
  "a used address opened in a fresh browser says so and where to find a working one",
  async (_t, h) => {
    const app = await h.startApp();
    const first = await h.openPage(app.url);
    await reachesTheApp(first.page);
    // The same printed address again, in another browser with its own profile.
    const second = await openPage(app.url, { name: "used address" });
    try {
      const alert = second.page.getByTestId("address-refused");
      await alert.waitFor();
      assert.equal(await alert.textContent(), SPENT);
      assert.equal(second.page.url(), `${app.origin}/`);
      assert.equal(await second.page.evaluate(() => window.__quenza), undefined);
      // The terminal's newest address still works.
      const fresh = await app.addressFor(app.url);
      await second.page.goto(fresh);
      await reachesTheApp(second.page);
    } finally {
      await second.close();
    }
  },
  { skip },
);
