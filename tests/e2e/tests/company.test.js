// The knowledge panel's company tab against a local bare repository: the
// project's folder, the cleanup view, deleting and publishing as an admin,
// and a member who may only read.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { e2eTest, makeBareRepo, seedDeviceStorage } from "../lib/index.js";
import { ADMIN } from "../lib/sessions.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

const repoFiles = (repo) =>
  execFileSync("git", ["-C", repo.path, "ls-tree", "-r", "--name-only", repo.branch], { encoding: "utf8" }).trim().split("\n");

// The start-up clones the repository and opens the company conversation; a
// test picks its own project only after that.
const startupDone = (page) =>
  page.waitForFunction(() => Boolean(document.querySelector("[data-testid=chat-view]")?.dataset.conversationId), null, { timeout: 30000 });

const listedCount = (page, n) =>
  page.waitForFunction((want) => document.querySelectorAll("[data-testid=company-kb-list] [data-path]").length === want, n);

e2eTest(
  "the company tab shows the project's folder, lists all for cleanup, deletes and publishes as an admin; a member only reads",
  async (_t, h) => {
    const repo = makeBareRepo({
      files: { "projects/alpha/a.md": "# A\n\nalpha one", "projects/alpha/b.md": "# B\n\nalpha two", "stray.md": "# Stray\n" },
    });
    const app = await h.startApp();
    await app.invoke("save_setting", { key: "knowledge_repo_url", value: repo.url });
    const alpha = await app.invoke("add_project", { project: { name: "Alpha", type: "git_local", orgId: ADMIN.orgId } });
    await app.invoke("update_project_kb_folder", { projectId: alpha.id, kbFolderPath: "projects/alpha" });
    await seedDeviceStorage(app, { "quenza-org-session-v1": ADMIN });
    const admin = await h.openPage(app.url);
    let page = admin.page;
    await startupDone(page);
    await page.getByRole("button", { name: "Alpha" }).click();
    await page.getByTestId("header-subtitle").getByText("Alpha").waitFor();
    await page.locator("[data-tab-id=company-kb]").click();
    const tab = page.getByTestId("company-kb");
    const paths = () => tab.locator("[data-testid=company-kb-list] [data-path]").evaluateAll((els) => els.map((e) => e.dataset.path));

    await tab.getByRole("button", { name: "Sync Now" }).click();
    await tab.getByRole("button", { name: "Sync Now" }).and(page.locator(":enabled")).waitFor();
    await tab.getByTestId("company-kb-counts").getByText("Showing `projects/alpha`").waitFor();
    await listedCount(page, 2);
    assert.deepEqual(await paths(), ["projects/alpha/a.md", "projects/alpha/b.md"]);
    await tab.getByRole("button", { name: "Show all repo files (for cleanup)" }).click();
    await listedCount(page, 3);

    for (const path of ["projects/alpha/b.md", "stray.md"]) {
      await tab.locator(`[data-path="${path}"]`).getByTitle("Select to delete").click();
    }
    const asked = [];
    page.once("dialog", (dialog) => {
      asked.push(dialog.message());
      void dialog.accept();
    });
    await tab.getByRole("button", { name: "Delete (2)" }).click();
    await listedCount(page, 1);
    assert.deepEqual(asked, ["Delete 2 files from the company knowledge repo? This commits and pushes to Git."]);
    assert.deepEqual(repoFiles(repo), ["projects/alpha/a.md"]);

    await tab.getByRole("button", { name: "New team note" }).click();
    const note = page.getByTestId("team-note-dialog");
    await note.getByPlaceholder("e.g. Retry policy for order submit").fill("Retry policy");
    await note.locator("textarea").fill("### Retry policy");
    await note.getByRole("button", { name: "Publish" }).click();
    await note.waitFor({ state: "detached", timeout: 60000 });
    const day = new Date().toISOString().slice(0, 10);
    const published = `projects/alpha/team-notes/decisions/${day}-retry-policy.md`;
    assert.ok((await tab.getByTestId("company-kb-status").textContent()).includes(`\`${published}\``));
    assert.deepEqual(repoFiles(repo), ["projects/alpha/a.md", published]);
    assert.deepEqual(admin.consoleErrors, []);

    // A member of the same organisation who may read company knowledge.
    await page.close();
    await seedDeviceStorage(app, {
      "quenza-org-session-v1": { ...ADMIN, role: "member", userId: "user-bo", userName: "Bo", userEmail: "bo@acme.test", membersCanViewCompanyKb: true },
    });
    page = (await h.openPage(app.url)).page;
    await startupDone(page);
    await page.locator("[data-tab-id=company-kb]").click();
    await page.getByTestId("company-kb-list").getByText("projects/alpha/a.md").waitFor();
    const memberTab = page.getByTestId("company-kb");
    for (const name of ["Sync Now", "New team note", "Publish local memory", "Select all"]) {
      assert.equal(await memberTab.getByRole("button", { name }).count(), 0, name);
    }
    assert.equal(await memberTab.getByTitle("Delete from knowledge repo").count(), 0);
    const refused = await page.evaluate(() =>
      window.__quenza.commandApi.deleteKbFiles(["projects/alpha/a.md"]).then(
        () => "deleted",
        (err) => String(err?.message ?? err),
      ),
    );
    assert.equal(refused, "Admin role required");
    assert.deepEqual(repoFiles(repo), ["projects/alpha/a.md", published]);
  },
  // Two page starts, a clone and two pushes: long on a busy machine.
  { skip, timeout: 110000 },
);
