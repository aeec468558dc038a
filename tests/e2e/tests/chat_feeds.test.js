// Knowledge fed from the chat against the real app: a Git link served over
// loopback HTTP whose scope the user confirms or cancels in the dialog, the
// copy of the exchange into the fed project's chat, files attached with a
// note and again as duplicates, and the cloud backup line of a personal
// workspace whose vault is secured.
import assert from "node:assert/strict";
import { copyFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { controlPlaneCall, e2eTest, makeBareRepo, REPO_ROOT, seedDeviceStorage, serveGitRepo, tempDir, waitFor } from "../lib/index.js";
import { ADMIN } from "../lib/sessions.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

const SMB = { ...ADMIN, segment: "smb", audience: "business" };

// The start-up ends by opening the company-knowledge conversation.
const startupDone = (page) =>
  page.waitForFunction(() => Boolean(document.querySelector("[data-testid=chat-view]")?.dataset.conversationId), null, { timeout: 30000 });
const activeConversation = (page) => page.getByTestId("chat-view").getAttribute("data-conversation-id");
const shownMessages = (page) =>
  page.getByTestId("message").evaluateAll((els) => els.map((el) => [el.dataset.role, el.textContent.trim()]));

async function openSmbShell(h, t, { dialogs } = {}) {
  const repo = makeBareRepo({ name: "app", files: { "README.md": "# App\n\nThe app service.\n", "src/main.js": "console.log(1);\n" } });
  const served = await serveGitRepo(repo);
  t.after(served.close);
  const app = await h.startApp({ dialogs });
  await app.invoke("set_active_org", { orgId: SMB.orgId, segment: SMB.segment, userId: SMB.userId, role: SMB.role });
  const legacy = await app.invoke("add_project", { project: { name: "app legacy", type: "local", orgId: SMB.orgId } });
  await seedDeviceStorage(app, { "quenza-org-session-v1": SMB });
  const view = await h.openPage(app.url);
  await startupDone(view.page);
  return { app, view, page: view.page, legacy, link: served.url };
}

async function sendPrompt(page, text) {
  await page.getByTestId("composer-input").fill(text);
  await page.getByTestId("composer-send").click();
}

e2eTest(
  "an unsure Git link asks for its scope; confirming feeds it and moves the exchange into the fed project's Ask conversation",
  async (t, h) => {
    const { app, view, page, legacy, link } = await openSmbShell(h, t);
    const conversationId = await activeConversation(page);
    const prompt = `feed ${link}`;
    await sendPrompt(page, prompt);
    const dialog = page.getByTestId("feed-map-dialog");
    await dialog.getByText("Confirm knowledge scope").waitFor({ timeout: 60000 });
    assert.equal(await dialog.getByText("Map this git source before analyzing").count(), 1);
    const candidate = dialog.getByTestId("feed-map-candidate").first();
    assert.equal(await candidate.getAttribute("aria-checked"), "true");
    assert.match(await candidate.textContent(), /^app legacyprojects\/app-legacy70$/);

    await dialog.getByRole("button", { name: "Confirm & continue" }).click();
    await dialog.getByText("Continuing…").waitFor();
    await dialog.waitFor({ state: "detached", timeout: 240000 });
    await page.locator("[data-testid=project-row][data-active=true]").filter({ hasText: "app legacy" }).waitFor();
    // The switch shows the conversation once both copies are saved.
    const shownId = await waitFor(async () => {
      const id = await activeConversation(page);
      return id !== conversationId && id;
    }, { what: "the fed project's chat is shown" });
    const listed = await app.invoke("list_conversations", { projectId: legacy.id });
    const target = listed.find((c) => c.id === shownId);
    assert.ok(target?.title.startsWith("Ask "), JSON.stringify(listed));
    const stored = await app.invoke("list_messages", { conversationId: target.id });
    assert.deepEqual(stored.map((m) => m.role), ["user", "assistant"]);
    assert.equal(stored[0].content, prompt);
    assert.ok(stored[1].content.startsWith("## Knowledge feed complete"), stored[1].content);

    await page.reload();
    await startupDone(page);
    await page.getByTestId("project-row").filter({ hasText: "app legacy" }).click();
    await page.locator(`[data-testid=conversation-row][data-conversation-id="${target.id}"]`).click();
    await page.locator(`[data-testid=chat-view][data-conversation-id="${target.id}"]`).waitFor();
    await page.getByTestId("message").nth(1).waitFor();
    const shown = await shownMessages(page);
    assert.deepEqual(shown.map(([role]) => role), ["user", "assistant"]);
    assert.ok(shown[0][1].includes(prompt));
    assert.ok(shown[1][1].startsWith("Knowledge feed complete"), shown[1][1]);
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip, timeout: 300000 },
);

e2eTest(
  "cancelling the scope question saves the back end's cancel text as the answer",
  async (t, h) => {
    const { app, view, page, link } = await openSmbShell(h, t);
    const conversationId = await activeConversation(page);
    await sendPrompt(page, `feed ${link}`);
    const dialog = page.getByTestId("feed-map-dialog");
    await dialog.getByText("Confirm knowledge scope").waitFor({ timeout: 60000 });
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
    const cancelled = "Feed cancelled — no knowledge scope was changed. Paste the URL again anytime.";
    await page.getByTestId("message-content").filter({ hasText: cancelled }).waitFor();
    await waitFor(async () => (await app.invoke("list_messages", { conversationId })).length === 2, { what: "the answer is saved" });
    const stored = await app.invoke("list_messages", { conversationId });
    assert.deepEqual(stored.map((m) => [m.role, m.content]), [
      ["user", `feed ${link}`],
      ["assistant", cancelled],
    ]);
    assert.equal(await activeConversation(page), conversationId);
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip, timeout: 120000 },
);

e2eTest(
  "files attached with a note are fed and answered; attaching one again asks first and Cancel adds nothing",
  async (t, h) => {
    const dir = tempDir("feed-files");
    const pdf = join(dir, "a.pdf");
    const md = join(dir, "b.md");
    copyFileSync(join(REPO_ROOT, "tests", "fixtures", "knowledge", "report.pdf"), pdf);
    writeFileSync(md, "# Release notes\n\nVersion 2 ships in May.\n");
    const { app, view, page } = await openSmbShell(h, t, { dialogs: [{ open: [pdf, md] }, { open: [pdf] }] });
    const conversationId = await activeConversation(page);

    await page.getByRole("button", { name: "Attach files" }).click();
    await page.getByTestId("path-chip").nth(1).waitFor();
    await sendPrompt(page, "see these");
    await waitFor(async () => (await app.invoke("list_messages", { conversationId })).length === 2, { what: "the answer is saved", timeoutMs: 120000 });
    const stored = await app.invoke("list_messages", { conversationId });
    assert.equal(stored[0].content, "see these\n\n[Shared: a.pdf, b.md]");
    assert.equal(stored[1].role, "assistant");
    assert.ok(stored[1].content.trim() !== "");
    assert.ok(stored[1].modelLabel, "the answer keeps its model label");

    await page.getByRole("button", { name: "Attach files" }).click();
    await page.getByTestId("path-chip").first().waitFor();
    await page.getByTestId("composer-send").click();
    const question = page.getByTestId("already-shared-dialog");
    await question.getByText("You’ve already shared “a.pdf”").waitFor();
    await question.getByRole("button", { name: "Cancel" }).click();
    await question.waitFor({ state: "detached" });
    assert.equal((await app.invoke("list_messages", { conversationId })).length, 2);
    assert.equal(await page.getByTestId("message").count(), 2);
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip, timeout: 180000 },
);

e2eTest(
  "every prompt the back end takes as a feed has a page link kind",
  async (_t, h) => {
    const app = await h.startApp();
    const { page } = await h.openPage(app.url);
    await page.waitForFunction(() => Boolean(window.__quenza?.linkKind));
    const prompts = [
      "feed (see https://github.com/acme/app.git).",
      "https://GitHub.com/acme/app",
      "index this https://acme.atlassian.net/wiki/spaces/ENG/pages/1/Runbook",
      "add to kb: https://wiki.example.org/confluence/display/ENG/Home, thanks",
      "learn from 'https://gitlab.com/group/project'",
      "map to https://example.org/repo.git?ref=main!",
      "feed https://example.org/doc",
      "a long question about https://bitbucket.org/team/repo that has nothing to do with adding anything anywhere",
    ];
    const seen = await page.evaluate(
      (list) => Promise.all(list.map(async (p) => [p, await window.__quenza.commandApi.detectFeedIntent(p), window.__quenza.linkKind(p)])),
      prompts,
    );
    const fed = seen.filter(([, intent]) => intent);
    assert.ok(fed.length >= 5, JSON.stringify(seen));
    for (const [prompt, , kind] of fed) assert.notEqual(kind, "none", prompt);
  },
  { skip },
);

const call = controlPlaneCall;

e2eTest(
  "a personal workspace in secured mode backs up files fed in chat, and the answer's backup line says so after a reload",
  async (_t, h) => {
    const cp = await h.startControlPlane();
    const account = await call(cp, "POST", "/auth/signup", { email: "pat@home.test", password: "pass-word-1", displayName: "Pat", segment: "personal", orgName: "Pat" });
    await call(cp, "PATCH", "/org/vault", { mode: "secured" }, account.token);
    const dir = tempDir("feed-vault");
    const md = join(dir, "plan.md");
    writeFileSync(md, "# Plan\n\nMove the shop online by June.\n");
    const app = await h.startApp({ dialogs: [{ open: [md] }] });
    const session = {
      orgId: account.org.id,
      orgName: account.org.name,
      role: account.role,
      segment: "personal",
      audience: "business",
      userId: account.user.id,
      userName: "Pat",
      userEmail: "pat@home.test",
      branding: { productName: "Quenza", companyName: account.org.name, assistantIntro: "Hi" },
      membersCanViewCompanyKb: false,
    };
    await app.invoke("set_active_org", { orgId: session.orgId, segment: "personal", userId: session.userId, role: session.role });
    await seedDeviceStorage(app, { "quenza-cp-url": cp.url, "quenza-cp-token-v1": account.token, "quenza-org-session-v1": session });
    const view = await h.openPage(app.url);
    const { page } = view;
    await startupDone(page);
    const conversationId = await activeConversation(page);

    await page.getByRole("button", { name: "Attach files" }).click();
    await page.getByTestId("path-chip").first().waitFor();
    await page.getByTestId("composer-send").click();
    const backedUp = /- \*\*Backup:\*\* Saved on this device and backed up (\d+) file\(s\) to your secure cloud\./;
    await waitFor(
      async () => {
        const stored = await app.invoke("list_messages", { conversationId });
        return stored.length === 2 && backedUp.test(stored[1].content);
      },
      { what: "the backup line is saved", timeoutMs: 120000 },
    );
    const stored = await app.invoke("list_messages", { conversationId });
    assert.equal(stored[0].content, "Feed into knowledge: plan.md");
    assert.ok(Number(stored[1].content.match(backedUp)[1]) >= 1);
    assert.ok(Date.parse(stored[1].createdAt) > Date.parse(stored[0].createdAt));
    const { files } = await call(cp, "GET", "/org/files", undefined, account.token);
    assert.ok(files.some((f) => f.filename.startsWith("plan")), JSON.stringify(files));

    await page.reload();
    await startupDone(page);
    await page.locator(`[data-testid=chat-view][data-conversation-id="${conversationId}"]`).waitFor();
    await page.getByTestId("message").nth(1).waitFor();
    const shown = await shownMessages(page);
    assert.deepEqual(shown.map(([role]) => role), ["user", "assistant"]);
    assert.match(shown[1][1], /Saved on this device and backed up \d+ file\(s\) to your secure cloud\./);
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip, timeout: 180000 },
);
