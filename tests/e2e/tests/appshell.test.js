// The root view and the application shell against the real app: sign-in or
// shell by the stored session, layout modes, and the theme from the preload
// through the settings load to the More menu and the next start.
import assert from "node:assert/strict";
import { e2eTest, readDeviceStorage, seedAccountServer, seedDeviceStorage, waitFor } from "../lib/index.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

const SCHOOL = {
  orgId: "org-hill",
  orgName: "Hill School",
  role: "teacher",
  segment: "school",
  audience: "business",
  userId: "user-t",
  userName: "Teacher",
  userEmail: "t@hill.test",
  branding: { productName: "Quenza", companyName: "Hill School", assistantIntro: "I'm your AI teammate for Hill School." },
  membersCanViewCompanyKb: false,
};

const rootState = (page) =>
  page.evaluate(() => ({
    signIn: !!document.querySelector("[data-testid=sign-in]"),
    shell: !!document.querySelector("[data-testid=app-shell]"),
    orb: !!document.querySelector("[data-testid=talk-orb-view]"),
  }));

e2eTest(
  "without a session the sign-in screen shows; the talk-orb address shows neither it nor the shell",
  async (_t, h) => {
    const app = await h.startApp();
    await seedAccountServer(h, app);
    const view = await h.openPage(app.url);
    await view.page.getByTestId("sign-in").waitFor();
    assert.deepEqual(await rootState(view.page), { signIn: true, shell: false, orb: false });
    const orbUrl = new URL(app.url);
    orbUrl.searchParams.set("window", "talk-orb");
    await view.page.goto(await app.addressFor(orbUrl.href));
    await view.page.getByTestId("talk-orb-view").waitFor({ state: "attached" });
    assert.deepEqual(await rootState(view.page), { signIn: false, shell: false, orb: true });
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip },
);

e2eTest(
  "a seeded session opens the shell: layout modes, dimming layer and themes",
  async (t, h) => {
    const app = await h.startApp();
    await seedDeviceStorage(app, { "quenza-org-session-v1": SCHOOL });
    const view = await h.openPage(app.url, {
      width: 1000,
      initScript: () => {
        const observer = new MutationObserver(() => {
          window.__firstTheme = document.documentElement.getAttribute("data-theme");
          observer.disconnect();
        });
        observer.observe(document, { subtree: true, attributes: true, attributeFilter: ["data-theme"] });
      },
    });
    const { page } = view;
    await page.getByTestId("app-shell").waitFor();
    assert.equal(await page.evaluate(() => window.__firstTheme), "atelier");
    await page.waitForFunction(() => document.documentElement.dataset.theme === "obsidian");
    await waitFor(async () => (await readDeviceStorage(app))["quenza-theme"] === "obsidian", { what: "stored theme" });
    assert.equal(await page.getByTestId("header-product").textContent(), "Quenza");

    // 1000 px is medium: the sidebar floats over the dimming layer.
    assert.equal(await page.getByTestId("app-shell").getAttribute("data-layout-mode"), "medium");
    assert.equal(await page.getByTestId("sidebar").getAttribute("data-open"), "true");
    await page.getByLabel("Close panels").waitFor();
    t.diagnostic(`screenshot: ${await view.screenshot("appshell-1000")}`);
    await page.setViewportSize({ width: 850, height: 900 });
    await page.waitForFunction(() => document.querySelector("[data-testid=sidebar]").dataset.open === "false");
    t.diagnostic(`screenshot: ${await view.screenshot("appshell-800")}`);
    await page.setViewportSize({ width: 1000, height: 900 });
    await page.waitForFunction(() => document.querySelector("[data-testid=app-shell]").dataset.layoutMode === "medium");
    assert.equal(await page.getByTestId("sidebar").getAttribute("data-open"), "false");
    await page.getByTestId("sidebar-toggle").click();
    await page.getByLabel("Close panels").click();
    assert.equal(await page.getByTestId("sidebar").getAttribute("data-open"), "false");
    assert.equal(await page.getByLabel("Close panels").count(), 0);
    await page.setViewportSize({ width: 1440, height: 900 });
    t.diagnostic(`screenshot: ${await view.screenshot("appshell-1440")}`);

    // The More menu's theme grid.
    await page.getByTitle("More").click();
    for (const id of ["atelier", "obsidian", "navy", "harbor", "carbon", "editorial"]) {
      await page.locator(`[data-theme-id=${id}]`).click({ timeout: 5000 });
      await page.waitForFunction((want) => document.documentElement.dataset.theme === want, id);
      t.diagnostic(`screenshot: ${await view.screenshot(`theme-${id}`)}`);
    }
    assert.equal(await page.evaluate(() => document.documentElement.className), "light");
    await waitFor(async () => {
      const rows = await app.invoke("plugin:sql|select", { db: "sqlite:quenza.db", query: "SELECT value FROM settings WHERE key = 'theme'", values: [] });
      return rows[0]?.value === "editorial";
    }, { what: "saved theme" });
    assert.deepEqual(view.consoleErrors, []);

    await app.stop();
    const again = await h.startApp({ home: app.home });
    const served = await (await page.goto(await again.addressFor(again.url))).text();
    assert.match(served, /<html[^>]* data-theme="editorial"/);
  },
  { skip },
);
