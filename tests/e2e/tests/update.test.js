// The update notice against the download fake, and the menu's shortcuts in a
// plain browser, on the real app.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { advanceClock, e2eTest, installClock, seedDeviceStorage, waitFor } from "../lib/index.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

const SESSION = {
  orgId: "org-local",
  orgName: "Personal",
  role: "member",
  segment: "personal",
  audience: "personal",
  userId: "user-p",
  userName: "Personal",
  userEmail: "p@home.test",
};

const VERSION_FILE = "/downloads/version.json";

async function openShell(h) {
  const fakes = await h.startFakes();
  const offer = { json: { version: "0.0.0" } };
  fakes.download.route("GET", VERSION_FILE, () => offer);
  const app = await h.startApp({ fakes });
  await seedDeviceStorage(app, { "quenza-org-session-v1": SESSION });
  const view = await h.openPage(app.url);
  await view.page.getByTestId("app-shell").waitFor();
  const checks = () => fakes.download.received(VERSION_FILE).length;
  await waitFor(() => checks() >= 1, { what: "the first check" });
  return { app, view, page: view.page, fakes, offer, checks };
}

const focus = (page) => page.evaluate(() => window.dispatchEvent(new Event("focus")));

e2eTest(
  "the notice offers a newer version, hides a dismissed one, shows the next one and opens the download page",
  async (t, h) => {
    const { app, view, page, offer, checks } = await openShell(h);
    const notice = page.getByTestId("update-notice");
    const text = page.getByTestId("update-notice-text");

    offer.json = { version: "0.2.0", notes: "Faster search", website: "https://get.quenza.test/" };
    await focus(page);
    await notice.waitFor();
    assert.equal(await text.textContent(), "Update available — Quenza 0.2.0 · Faster search (you have 0.1.0)");
    assert.equal(await notice.getAttribute("role"), "status");
    t.diagnostic(`screenshot: ${await view.screenshot("update-notice")}`);

    await page.getByRole("button", { name: "Download" }).click();
    const calls = app.tools.callsFile("xdg-open");
    await waitFor(() => existsSync(calls) && readFileSync(calls, "utf8").trim() !== "", { what: "the download address" });
    assert.equal(readFileSync(calls, "utf8").trim(), "https://get.quenza.test/#download");

    offer.json = { version: "0.2.0" };
    const before = checks();
    await focus(page);
    await waitFor(() => checks() === before + 1, { what: "the check on focus" });
    await page.waitForFunction(() => !document.querySelector("[data-testid=update-notice-text]")?.textContent?.includes("·"));
    assert.equal(await text.textContent(), "Update available — Quenza 0.2.0 (you have 0.1.0)");

    await page.getByRole("button", { name: "Dismiss" }).click();
    await notice.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => sessionStorage.getItem("quenza.updateBanner.dismissed.0.2.0")), "1");
    await focus(page);
    await waitFor(() => checks() === before + 2, { what: "the check after dismissing" });
    assert.equal(await notice.count(), 0);

    offer.json = { version: "0.2.1" };
    await focus(page);
    await notice.waitFor();
    assert.match(await text.textContent(), /Quenza 0\.2\.1 \(you have 0\.1\.0\)$/);
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip },
);

e2eTest(
  "the check runs on every focus and every six hours; an unreadable file shows nothing",
  async (_t, h) => {
    const { view, page, fakes, offer, checks } = await openShell(h);
    await installClock(page, Date.now());
    const start = checks();
    await page.reload();
    await page.getByTestId("app-shell").waitFor();
    await waitFor(() => checks() >= start + 1, { what: "the check on mount" });
    const mounted = checks();

    // A focus that comes while the check before is still on its way
    // supersedes that check, so the second focus waits for the first fetch.
    await focus(page);
    await waitFor(() => checks() === mounted + 1, { what: "the check on the first focus" });
    await focus(page);
    await waitFor(() => checks() === mounted + 2, { what: "two checks on focus" });
    await advanceClock(page, 21_600_000);
    await waitFor(() => checks() === mounted + 3, { what: "the six-hour check" });
    const stamps = fakes.download.received(VERSION_FILE).map((r) => r.query.get("t"));
    assert.ok(stamps.every((s) => /^\d+$/.test(s)), stamps.join(","));

    // A broken file after an offer: no notice, no console message.
    offer.json = { version: "0.3.0" };
    await focus(page);
    await page.getByTestId("update-notice").waitFor();
    fakes.download.route("GET", VERSION_FILE, { text: "not json" });
    await focus(page);
    await page.getByTestId("update-notice").waitFor({ state: "detached" });
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip },
);

e2eTest(
  "in a browser Ctrl+B toggles the sidebar through the page's key listener",
  async (_t, h) => {
    const { page } = await openShell(h);
    const sidebar = page.getByTestId("sidebar");
    assert.equal(await sidebar.getAttribute("data-open"), "true");
    await page.keyboard.press("Control+b");
    await page.waitForFunction(() => document.querySelector("[data-testid=sidebar]").dataset.open === "false");
    await page.keyboard.press("Control+b");
    await page.waitForFunction(() => document.querySelector("[data-testid=sidebar]").dataset.open === "true");
  },
  { skip },
);
