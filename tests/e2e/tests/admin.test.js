// The administration console against the control-plane service: an invite
// link joined in another browser, roles, the company-knowledge switch seen
// by a member, branding mirrored into the back end, and signing out.
import assert from "node:assert/strict";
import { controlPlaneCall, e2eTest, seedDeviceStorage, waitFor } from "../lib/index.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

const call = controlPlaneCall;

const sessionOf = (account, name, email) => ({
  orgId: account.org.id,
  orgName: account.org.name,
  role: account.role,
  segment: "it",
  audience: "tech",
  userId: account.user.id,
  userName: name,
  userEmail: email,
  branding: { productName: "Quenza", companyName: account.org.name, assistantIntro: "Custom intro" },
  membersCanViewCompanyKb: account.membersCanViewCompanyKb,
});

async function openSignedIn(h, cp, account, name, email) {
  const app = await h.startApp();
  await seedDeviceStorage(app, {
    "quenza-cp-url": cp.url,
    "quenza-cp-token-v1": account.token,
    "quenza-org-session-v1": sessionOf(account, name, email),
  });
  // A project of the workspace, for the knowledge panel.
  await app.invoke("add_project", { project: { name: "Alpha", type: "git_local", orgId: account.org.id } });
  const view = await h.openPage(app.url);
  await view.page.getByTestId("app-shell").waitFor();
  return { app, view, page: view.page };
}

// The knowledge panel of the project, open.
async function openPanel(page) {
  await page.getByRole("button", { name: "Alpha" }).click();
  await page.getByTestId("knowledge-toggle").waitFor();
  if ((await page.getByTestId("knowledge-panel").getAttribute("data-open")) !== "true") await page.getByTestId("knowledge-toggle").click();
  await page.locator("[data-tab-id=team]").waitFor();
}

e2eTest(
  "an admin invites a member through a link, manages invites and roles, shows the company tab to members, brands the workspace and signs out",
  async (_t, h) => {
    const cp = await h.startControlPlane({ testMode: true });
    const ann = await call(cp, "POST", "/auth/signup", { email: "ann@acme.test", password: "pass-word-1", displayName: "Ann", segment: "it", orgName: "Acme" });
    const admin = await openSignedIn(h, cp, ann, "Ann", "ann@acme.test");
    const page = admin.page;
    await page.getByTestId("more").click();
    await page.getByRole("menuitem", { name: "Admin console" }).click();
    const tab = page.getByTestId("members-tab");
    await tab.getByText("No members loaded").or(tab.getByTestId("member-card")).first().waitFor();
    assert.equal(await page.getByTestId("admin-subtitle").textContent(), "ann@acme.test · Members");

    // An empty e-mail and a cleared "Max uses".
    await cp.clearRequests();
    await tab.getByLabel("Max uses").fill("");
    await tab.getByRole("button", { name: "Create invite link" }).click();
    const link = (await tab.getByTestId("last-invite").locator("code").textContent()).trim();
    const posts = (await cp.requests()).filter((r) => r.method === "POST" && r.path === "/org/invites");
    assert.deepEqual(posts.map((r) => r.body), ['{"role":"member","maxUses":1,"expiresInDays":14}']);

    const guest = await h.openPage(link);
    await guest.page.getByLabel("Email").fill("bob@acme.test");
    await guest.page.getByLabel("Password").fill("pass-word-2");
    await guest.page.getByLabel("Your name (new accounts)").fill("Bob");
    await guest.page.getByRole("button", { name: "Join" }).click();
    await guest.page.getByText("You joined Acme as User. Open Quenza and sign in with bob@acme.test.").waitFor();
    await tab.getByRole("button", { name: "Refresh" }).click();
    await tab.getByTestId("member-card").filter({ hasText: "bob@acme.test" }).waitFor();

    // Seven open invites show five; a revoked one none.
    for (let i = 0; i < 6; i += 1) await call(cp, "POST", "/org/invites", { role: "support", maxUses: 3, expiresInDays: 14 }, ann.token);
    const { invites } = await call(cp, "GET", "/org/invites", undefined, ann.token);
    await call(cp, "DELETE", `/org/invites/${invites[0].id}`, undefined, ann.token);
    await call(cp, "POST", "/org/invites", { role: "support", maxUses: 3, expiresInDays: 14 }, ann.token);
    await tab.getByRole("button", { name: "Refresh" }).click();
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=invite-row]").length === 5);

    // A teacher shows as "User".
    const bobRole = tab.getByLabel("Role of bob@acme.test");
    const bobId = (await call(cp, "GET", "/org/members", undefined, ann.token)).members.find((m) => m.email === "bob@acme.test").userId;
    await call(cp, "PATCH", `/org/members/${bobId}/role`, { role: "teacher" }, ann.token);
    await tab.getByRole("button", { name: "Refresh" }).click();
    await page.waitForFunction(() => document.querySelector("[aria-label='Role of bob@acme.test']")?.getAttribute("title") === "Standard user access");
    assert.equal(await bobRole.evaluate((s) => s.selectedOptions[0].textContent), "User");
    await call(cp, "PATCH", `/org/members/${bobId}/role`, { role: "member" }, ann.token);

    // The member's company tab appears after its next /me refresh.
    const bob = await call(cp, "POST", "/auth/login", { email: "bob@acme.test", password: "pass-word-2" });
    const member = await openSignedIn(h, cp, bob, "Bob", "bob@acme.test");
    await openPanel(member.page);
    assert.equal(await member.page.locator("[data-tab-id=company-kb]").count(), 0);
    const toggle = tab.getByRole("switch", { name: "Show Company Knowledge tab to members" });
    await toggle.click();
    await page.waitForFunction(() => document.querySelector("[role=switch]")?.getAttribute("aria-checked") === "true");
    await member.page.reload();
    await openPanel(member.page);
    await member.page.locator("[data-tab-id=company-kb]").waitFor();

    // Branding: a new company name replaces the custom intro, mirrored into the settings.
    await page.getByRole("tab", { name: /Branding/ }).filter({ visible: true }).click();
    await page.getByLabel("Company name").fill("Globex");
    assert.equal(await page.getByLabel("Assistant intro (spoken/chat)").inputValue(), "I'm your AI teammate for Globex.");
    const want = { org_product_name: "Quenza", org_company_name: "Globex", org_assistant_intro: "I'm your AI teammate for Globex." };
    const query = "SELECT key, value FROM settings WHERE key IN ('org_product_name', 'org_company_name', 'org_assistant_intro')";
    const stored = await waitFor(async () => {
      const rows = await admin.app.invoke("plugin:sql|select", { db: "sqlite:quenza.db", query, values: [] });
      const map = Object.fromEntries(rows.map((r) => [r.key, r.value]));
      // The three settings are mirrored one after another: wait for all of them.
      return Object.keys(want).every((key) => map[key] === want[key]) ? map : null;
    }, { what: "the mirrored branding settings" });
    assert.deepEqual(stored, want);

    // A teacher sees the branding read-only.
    await page.evaluate(() => {
      const store = window.__quenza.orgSession;
      store.setState({ session: { ...store.getState().session, role: "teacher" } });
    });
    await page.getByText("Only company admins can change the branding.").waitFor();
    assert.equal(await page.getByLabel("Company name").getAttribute("readonly"), "");
    await page.evaluate(() => {
      const store = window.__quenza.orgSession;
      store.setState({ session: { ...store.getState().session, role: "admin" } });
    });

    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByTestId("sign-in").waitFor();
    assert.equal(await page.getByTestId("admin-console").count(), 0);
    // The service ended that session; the member's goes on.
    const signedOut = await fetch(`${cp.url}/me`, { headers: { Authorization: `Bearer ${ann.token}` } });
    assert.equal(signedOut.status, 401);
    await call(cp, "GET", "/me", undefined, bob.token);
    assert.deepEqual(admin.view.consoleErrors, []);
    assert.deepEqual(member.view.consoleErrors, []);
  },
  // Two apps, a second browser and the control-plane service.
  { skip, timeout: 180000 },
);
