// Team chat between two apps signed in to one control-plane service: a
// direct room with a PDF, the unread badge, the download through the save
// dialog, the 25 MB limit and the confidential switch.
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { e2eTest, seedDeviceStorage, tempDir, waitFor } from "../lib/index.js";
import { teamSessionOf } from "../lib/sessions.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

const post = async (cp, path, body) => {
  const response = await fetch(`${cp.url}${path}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  assert.equal(response.status, 200, `${path}: ${await response.clone().text()}`);
  return response.json();
};

// One member's page with the team tab of the knowledge panel open.
async function openTeam(h, cp, account, name, email, options = {}) {
  const app = await h.startApp(options);
  await seedDeviceStorage(app, {
    "quenza-cp-url": cp.url,
    "quenza-cp-token-v1": account.token,
    "quenza-org-session-v1": teamSessionOf(account, name, email),
  });
  const view = await h.openPage(app.url);
  const { page } = view;
  await showTeamTab(page);
  return { app, view, page };
}

// After the start-up has opened its conversation: the knowledge panel open
// on its team tab.
async function showTeamTab(page) {
  await page.waitForFunction(() => Boolean(document.querySelector("[data-testid=chat-view]")?.dataset.conversationId));
  await page.getByTestId("knowledge-toggle").waitFor();
  if ((await page.getByTestId("knowledge-panel").getAttribute("data-open")) !== "true") await page.getByTestId("knowledge-toggle").click();
  await page.locator("[data-tab-id=team]").click();
  await page.getByTestId("team-home").waitFor();
}

e2eTest(
  "two teammates chat in a direct room: a PDF arrives with an unread badge and downloads byte for byte; big files stay pending; Just us sticks",
  async (_t, h) => {
    const cp = await h.startControlPlane({ testMode: true });
    const a = await post(cp, "/auth/signup", { email: "ann@acme.test", password: "pass-word-1", displayName: "Ann", segment: "smb", orgName: "Acme" });
    await post(cp, "/auth/signup", { email: "bob@acme.test", password: "pass-word-2", displayName: "Bob", segment: "personal", orgName: "Bob" });
    const b = await post(cp, "/__test/join", { email: "bob@acme.test", orgId: a.org.id, role: "member" });

    const saved = join(tempDir("download"), "received.pdf");
    const ann = await openTeam(h, cp, a, "Ann", "ann@acme.test");
    const bob = await openTeam(h, cp, b, "Bob", "bob@acme.test", { dialogs: [{ save: saved }] });

    await ann.page.getByTestId("team-peer").filter({ hasText: "Bob" }).click();
    await ann.page.getByTestId("team-room").waitFor();
    assert.equal(await ann.page.getByTestId("room-title").textContent(), "Bob");
    const pdf = Buffer.concat([Buffer.from("%PDF-1.4\n"), Buffer.from(Array.from({ length: 4000 }, (_, i) => i % 256))]);
    await ann.page.getByTestId("team-file-input").setInputFiles({ name: "plan.pdf", mimeType: "application/pdf", buffer: pdf });
    await ann.page.getByTestId("team-composer").fill("hello");
    await ann.page.getByTestId("team-send").click();
    await ann.page.getByTestId("team-message").filter({ hasText: "hello" }).getByTestId("attachment-tile").waitFor();

    const annRow = bob.page.getByTestId("team-peer").filter({ hasText: "Ann" });
    await annRow.getByTestId("count-badge").first().filter({ hasText: "1" }).waitFor({ timeout: 15000 });
    await annRow.click();
    const tile = bob.page.getByTestId("team-message").filter({ hasText: "hello" }).getByTestId("attachment-tile");
    await tile.waitFor();
    await tile.click();
    await waitFor(() => (existsSync(saved) ? true : null), { what: "the downloaded file" });
    assert.deepEqual(readFileSync(saved), pdf);

    await cp.clearRequests();
    // A path, not a buffer: Chromium reads the 30 MB itself.
    const big = join(tempDir("big"), "video.pdf");
    writeFileSync(big, Buffer.alloc(30 * 1024 * 1024, 7));
    await ann.page.getByTestId("team-file-input").setInputFiles(big);
    await ann.page.getByTestId("team-send").click();
    await ann.page.getByTestId("team-error").filter({ hasText: "video.pdf is larger than 25 MB" }).waitFor();
    assert.equal(await ann.page.getByTestId("pending-file").count(), 1);
    assert.equal((await cp.requests()).filter((r) => r.path.endsWith("/attachments")).length, 0);

    await ann.page.getByTestId("just-us").click();
    await ann.page.getByTestId("room-subtitle").filter({ hasText: "Just between you two" }).waitFor();
    assert.match(await ann.page.getByTestId("room-banner").textContent(), /^Just between you two/);
    await ann.page.reload();
    await showTeamTab(ann.page);
    await ann.page.getByTestId("direct-chip").click();
    await ann.page.getByTestId("room-subtitle").filter({ hasText: "Just between you two" }).waitFor();
    assert.deepEqual(ann.view.consoleErrors, []);
    assert.deepEqual(bob.view.consoleErrors, []);
  },
  // Two apps and the control-plane service.
  { skip, timeout: 180000 },
);
