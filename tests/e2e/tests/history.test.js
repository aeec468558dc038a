// Browser mode against the real app: the printed address opened in real
// Chromium with a profile on disk. The page works, also after a reload, and
// once the browser has closed, its history database should hold the visit
// but not the window secret. Chromium records the address it commits before
// any script of the page runs, and it keeps the addresses a visit was
// redirected from, answered 404 for, or replaced by the page's own script,
// so the secret stays in it as long as the printed address carries it: the
// test stays a to-do until the address carries none.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, rmSync } from "node:fs";
import { join } from "node:path";
import { e2eTest, tempDir } from "../lib/index.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

// Everything the history database holds, as SQL text, read from a copy.
function historyDump(profile) {
  const file = join(profile, "Default", "History");
  assert.ok(existsSync(file), `no history database in ${profile}`);
  const copy = join(tempDir("history"), "History");
  copyFileSync(file, copy);
  return execFileSync("sqlite3", [copy, ".dump"], { encoding: "utf8", maxBuffer: 64 * 1024 * 1024 });
}

const urls = (dump) => [...dump.matchAll(/INSERT INTO urls VALUES\(\d+,'([^']*)'/g)].map((m) => m[1]);

e2eTest(
  "the printed address leaves its token in no row of the browser's history, and the page it opens still reaches the app",
  async (_t, h) => {
    const app = await h.startApp();
    assert.ok(app.url.includes(`token=${app.token}`));
    const view = await h.openPage(app.url);
    const { page } = view;
    await page.getByTestId("sign-in").waitFor();
    await page.waitForFunction(() => window.__quenza !== undefined);
    assert.equal(typeof (await page.evaluate(() => window.__quenza.commandApi.getSettings())), "object");
    assert.ok(!page.url().includes(app.token), page.url());

    await page.reload({ waitUntil: "load" });
    await page.getByTestId("sign-in").waitFor();
    assert.equal(typeof (await page.evaluate(() => window.__quenza.commandApi.getSettings())), "object");

    await view.close({ keepProfile: true });
    try {
      const dump = historyDump(view.profile);
      assert.ok(
        urls(dump).some((u) => u.startsWith(`${app.origin}/`)),
        `the visit itself is recorded: ${urls(dump).join(", ")}`,
      );
      assert.ok(!dump.includes(app.token), `the history holds the token: ${urls(dump).join(", ")}`);
    } finally {
      rmSync(view.profile, { recursive: true, force: true });
    }
  },
  { skip, todo: "the printed address still carries the window secret" },
);
