// The account's privacy and data section on the settings view's Usage tab,
// against the real control-plane service: data export and erasure.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { e2eTest, openSettings, readDeviceStorage, settingsTab, waitFor } from "../lib/index.js";
import { PERSONAL_HOME } from "../lib/sessions.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

e2eTest(
  "the Usage tab exports the account's data and erases the account only after DELETE",
  async (_t, h) => {
    const cp = await h.startControlPlane({ testMode: true });
    const signup = await fetch(`${cp.url}/auth/signup`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email: "pat@home.test", password: "pass-word-1", displayName: "Pat", segment: "personal", orgName: "Pat's space" }),
    });
    const account = await signup.json();
    const session = {
      ...PERSONAL_HOME,
      orgId: account.org.id,
      orgName: account.org.name,
      userId: account.user.id,
      role: account.role,
    };
    const { app, page } = await openSettings(h, { session, entries: { "quenza-cp-url": cp.url, "quenza-cp-token-v1": account.token } });
    await settingsTab(page, "usage");
    const privacy = page.getByTestId("privacy-data");

    const [download] = await Promise.all([page.waitForEvent("download"), privacy.getByRole("button", { name: "Export my data" }).click()]);
    const today = new Date().toISOString().slice(0, 10);
    assert.equal(download.suggestedFilename(), `quenza-data-export-${today}.json`);
    const exported = JSON.parse(readFileSync(await download.path(), "utf8"));
    const direct = await (await fetch(`${cp.url}/me/data-export`, { headers: { Authorization: `Bearer ${account.token}` } })).json();
    assert.deepEqual({ ...exported, exportedAt: null }, { ...direct, exportedAt: null });
    assert.equal(exported.user.email, "pat@home.test");
    await privacy.getByTestId("privacy-success").waitFor();

    await privacy.getByRole("button", { name: "Delete account" }).click();
    await cp.clearRequests();
    await privacy.getByPlaceholder("Type DELETE").fill("delete");
    await privacy.getByRole("button", { name: "Erase my account" }).click();
    assert.equal(await privacy.getByTestId("privacy-error").textContent(), "Type DELETE to confirm");
    // Only the erasure must not have gone: the page's own session check
    // (GET /me) may land here on a slow machine.
    assert.deepEqual((await cp.requests()).filter((r) => r.path !== "/me"), []);

    await privacy.getByPlaceholder("Type DELETE").fill("DELETE");
    await privacy.getByPlaceholder("Password (if you signed up with email)").fill("pass-word-1");
    await privacy.getByRole("button", { name: "Erase my account" }).click();
    await page.getByTestId("sign-in").waitFor();
    const erase = (await cp.requests()).find((r) => r.path === "/me/delete-account");
    assert.deepEqual(JSON.parse(erase.body), { confirm: "DELETE", password: "pass-word-1", email: "pat@home.test" });
    const login = await fetch(`${cp.url}/auth/login`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email: "pat@home.test", password: "pass-word-1" }),
    });
    assert.equal(login.ok, false);
    await waitFor(async () => (await readDeviceStorage(app))["quenza-cp-token-v1"] === undefined, { what: "the token removed" });
  },
  { skip, timeout: 120000 },
);
