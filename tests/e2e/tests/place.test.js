// The page keeps the user's place: a reload and a restart reopen the
// project and conversation the user had open, and a finished upload's
// workspace still reads ready after a restart.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { e2eTest, readDeviceStorage, seedDeviceStorage, tempDir } from "../lib/index.js";
import { ADMIN } from "../lib/sessions.js";
import { shellWithProject } from "../lib/shell.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

const openConversation = (page) => page.getByTestId("chat-view").getAttribute("data-conversation-id");

async function expectPlace(page, projectName, conversationId) {
  await page.locator(`[data-testid=chat-view][data-conversation-id="${conversationId}"]`).waitFor();
  assert.equal(await page.getByTestId("header-subtitle").textContent(), projectName);
  assert.equal(await page.locator("[data-testid=project-row][data-active=true]").getByText(projectName).count(), 1);
}

e2eTest(
  "a reload and a restart reopen the project and conversation the user was in",
  async (_t, h) => {
    const { app, page } = await shellWithProject(h, { name: "Field notes" });
    await page.getByTestId("project-row").filter({ hasText: "Field notes" }).click();
    await page.getByTestId("new-chat").click();
    await page.getByTestId("chat-view").waitFor();
    const conversationId = await openConversation(page);
    assert.ok(conversationId);

    await page.reload();
    await expectPlace(page, "Field notes", conversationId);

    await app.stop();
    const again = await h.startApp({ home: app.home });
    const { page: reopened } = await h.openPage(again.url);
    await expectPlace(reopened, "Field notes", conversationId);
    const stored = JSON.parse((await readDeviceStorage(again))["quenza-last-place-v1"]);
    assert.equal(stored[ADMIN.orgId].conversationId, conversationId);

    // A place whose conversation was deleted meanwhile opens the project's welcome view.
    await again.invoke("delete_conversation", { id: conversationId });
    await reopened.reload();
    await reopened.getByTestId("header-subtitle").filter({ hasText: "Field notes" }).waitFor();
    assert.equal(await reopened.getByTestId("chat-view").count(), 0);
  },
  { skip, timeout: 120000 },
);

e2eTest(
  "a business upload's workspace reads ready after a restart and is the one reopened",
  async (_t, h) => {
    const home = tempDir("home");
    const runtime = join(home, "run");
    mkdirSync(runtime, { recursive: true, mode: 0o700 });
    const options = { home, realDialogs: true, env: { XDG_RUNTIME_DIR: runtime } };
    const app = await h.startApp(options);
    await seedDeviceStorage(app, { "quenza-org-session-v1": { ...ADMIN, segment: "smb", audience: "business" } });
    const { page } = await h.openPage(app.url);
    // The start-up has opened the company knowledge's conversation.
    await page.getByTestId("chat-view").waitFor();
    const file = join(tempDir("docs"), "Release Checklist.md");
    writeFileSync(file, "# Release checklist\n\nTag the release, then publish the notes.\n");

    await page.getByTestId("add-knowledge").click();
    const dialog = page.getByTestId("business-upload-dialog");
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), dialog.getByRole("button", { name: "Choose files to upload" }).click()]);
    await chooser.setFiles([file]);
    await dialog.getByTestId("business-upload-go").click();
    await dialog.getByText(/^Ready — 1 file indexed\./).waitFor();
    const row = page.getByTestId("project-row").filter({ hasText: "Release Checklist" });
    await row.getByTestId("project-status").filter({ hasText: "ready" }).waitFor();

    await app.stop();
    const again = await h.startApp({ ...options, home });
    const projects = (await again.invoke("list_projects", { orgId: ADMIN.orgId })).filter((p) => p.type !== "kb");
    assert.deepEqual(projects.map((p) => [p.name, p.status]), [["Release Checklist", "ready"]]);
    const { page: reopened } = await h.openPage(again.url);
    await reopened.getByTestId("header-subtitle").filter({ hasText: "Release Checklist" }).waitFor();
    const reopenedRow = reopened.getByTestId("project-row").filter({ hasText: "Release Checklist" });
    assert.equal(await reopenedRow.getByTestId("project-status").textContent(), "ready");
    assert.equal(await reopenedRow.getAttribute("data-active"), "true");
  },
  { skip, timeout: 120000 },
);
