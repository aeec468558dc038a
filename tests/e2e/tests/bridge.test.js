// The bridge's secret as a browser sees it: it reaches the app's own page
// only, and no other loopback page can read it or frame the app.
import assert from "node:assert/strict";
import http from "node:http";
import { e2eTest, pageReady, waitFor } from "../lib/index.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

// Without a stored session the root view settles on the sign-in screen.
// A second local server, as any other program on the machine could run.
async function otherServer(body) {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({ url: req.url, cookie: req.headers.cookie ?? "", referer: req.headers.referer ?? "" });
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    requests,
    // The browser keeps its connections open: close them, or close() waits.
    close: () =>
      new Promise((resolve) => {
        server.close(resolve);
        server.closeAllConnections();
      }),
  };
}

e2eTest(
  "the address's code buys a page session, never the secret, and what another loopback page receives opens nothing",
  async (_t, h) => {
    const app = await h.startApp();
    const view = await h.openPage(app.url);
    await pageReady(view.page);
    assert.equal(new URL(view.page.url()).searchParams.get("code"), null);
    assert.ok(!view.page.url().includes(app.token), view.page.url());
    const kept = await view.page.evaluate(() => Object.entries(sessionStorage));
    assert.deepEqual(kept.map(([key]) => key), ["quenza.pageSession"]);
    assert.ok(!kept[0][1].includes(app.token));
    const cookies = await view.context.cookies();
    assert.deepEqual(cookies.filter((c) => c.value.includes(app.token)), []);
    // The page's scripts cannot read the session cookie.
    assert.equal(await view.page.evaluate(() => document.cookie), "");

    // Commands and events work on the header and the ticket alone, also after a reload.
    await view.page.reload();
    await pageReady(view.page);
    const settings = await view.page.evaluate(() => window.__quenza.commandApi.getSettings());
    assert.equal(settings.theme, "obsidian");

    const other = await otherServer("<!doctype html><title>other</title><p>other</p>");
    try {
      const tab = await view.context.newPage();
      await tab.goto(`${other.origin}/page`);
      await tab.evaluate((o) => fetch(`${o}/probe`, { credentials: "include" }), other.origin);
      assert.ok(other.requests.length >= 2);
      for (const request of other.requests) {
        assert.ok(!request.cookie.includes(app.token), `cookie ${request.cookie}`);
        assert.ok(!request.referer.includes(app.token), `referer ${request.referer}`);
        assert.ok(!request.cookie.includes(kept[0][1]), `cookie ${request.cookie}`);
        assert.ok(!request.referer.includes(kept[0][1]), `referer ${request.referer}`);
      }
      // The browser sends the app's session cookie to the other port too:
      // alone, or beside a guessed key, it opens nothing.
      const received = other.requests.map((r) => r.cookie).find((c) => c.includes("quenza-session-"));
      assert.ok(received, other.requests.map((r) => r.cookie).join(" | "));
      for (const headers of [{ Cookie: received }, { Cookie: received, "X-Quenza-Token": "0".repeat(64) }]) {
        const asked = await fetch(`${app.origin}/ipc`, {
          method: "POST",
          headers: { "Content-Type": "application/json", Origin: app.origin, ...headers },
          body: JSON.stringify({ cmd: "get_settings", args: {} }),
        });
        assert.equal(asked.status, 401);
      }
      assert.equal(await tab.evaluate(() => sessionStorage.length), 0);
      await tab.close();
    } finally {
      await other.close();
    }
  },
  { skip },
);

e2eTest(
  "a page of another loopback server cannot frame the app",
  async (_t, h) => {
    const app = await h.startApp();
    const view = await h.openPage(app.url);
    await pageReady(view.page);
    const other = await otherServer(`<!doctype html><iframe id="app" src="${app.origin}/"></iframe>`);
    try {
      const tab = await view.context.newPage();
      const refusals = [];
      tab.on("console", (message) => refusals.push(message.text()));
      await tab.goto(`${other.origin}/`);
      await waitFor(() => refusals.some((text) => text.includes("frame-ancestors")), { what: "the frame refusal" });
      await tab.close();
    } finally {
      await other.close();
    }
  },
  { skip },
);
