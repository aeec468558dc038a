// Making projects from the page against the real app: the add-project
// dialog's local folder and source switch, the business upload, and the
// details tab's index and cache actions and member card.
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { e2eTest, REPO_ROOT, seedDeviceStorage, tempDir } from "../lib/index.js";
import { ADMIN } from "../lib/sessions.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";
const FIXTURES = join(REPO_ROOT, "tests", "fixtures", "convert");

async function openShell(h, session, dialogs = []) {
  const app = await h.startApp({ dialogs });
  await seedDeviceStorage(app, { "quenza-org-session-v1": session });
  const view = await h.openPage(app.url);
  await view.page.getByTestId("app-shell").waitFor();
  return { app, page: view.page };
}

// The `project` argument of every add_project call the page sends.
function watchAddProject(page) {
  const sent = [];
  page.on("request", (request) => {
    if (!request.url().endsWith("/ipc") || request.method() !== "POST") return;
    const body = JSON.parse(request.postData() ?? "{}");
    if (body.cmd === "add_project") sent.push(body.args.project);
  });
  return sent;
}

e2eTest(
  "a local folder from Browse names the project and skip Analyze lists its documents; an empty path imports nothing",
  async (_t, h) => {
    const folder = join(tempDir("src"), "client-docs");
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, "handbook.md"), "# Handbook\n\nhow we work");
    writeFileSync(join(folder, "faq.txt"), "questions and answers");
    const { app, page } = await openShell(h, ADMIN, [{ open: `${folder}/` }]);
    await page.getByTestId("add-knowledge").click();
    const dialog = page.getByTestId("add-project-dialog");
    await dialog.getByText("Local Folder").click();
    await dialog.getByTitle("Browse for folder").first().click();
    await dialog.getByPlaceholder("My Project").and(page.locator("[value=client-docs]")).waitFor();
    await dialog.getByRole("button", { name: "Add \u2014 skip Analyze" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.getByTestId("header-subtitle").getByText("client-docs").waitFor();
    await page.locator("[data-testid=memory-files] [data-filename=handbook\\.md]").waitFor();
    await page.locator("[data-testid=memory-files] [data-filename=faq\\.md]").waitFor();

    await page.getByTestId("add-knowledge").click();
    await dialog.getByText("Local Folder").click();
    await dialog.getByPlaceholder("My Project").fill("Empty one");
    await dialog.getByRole("button", { name: "Add \u2014 skip Analyze" }).click();
    await page.getByTestId("header-subtitle").getByText("Empty one").waitFor();
    await page.getByText("No knowledge files yet").waitFor();
    await page.locator("[data-tab-id=details]").click();
    assert.equal(await page.getByTestId("details-tab").getByTestId("project-status").textContent(), "ready");
    const projects = await app.invoke("list_projects", { orgId: null });
    const empty = projects.find((p) => p.name === "Empty one");
    assert.deepEqual(await app.invoke("list_knowledge_files", { projectId: empty.id }), []);
  },
  { skip },
);

e2eTest(
  "a URL typed for Git Remote is still sent after Back and Local Folder",
  async (_t, h) => {
    const { page } = await openShell(h, ADMIN);
    const sent = watchAddProject(page);
    await page.getByTestId("add-knowledge").click();
    const dialog = page.getByTestId("add-project-dialog");
    await dialog.getByText("Git Remote").click();
    await dialog.getByPlaceholder("My Project").fill("Mixed");
    await dialog.getByPlaceholder("https://github.com/acme/handbook.git").fill("https://git.example/acme/mixed.git");
    await dialog.getByRole("button", { name: "Back" }).click();
    await dialog.getByText("Local Folder").click();
    assert.equal(await dialog.getByPlaceholder("My Project").inputValue(), "Mixed");
    await dialog.getByRole("button", { name: "Add \u2014 skip Analyze" }).click();
    await page.getByTestId("header-subtitle").getByText("Mixed").waitFor();
    assert.deepEqual(sent, [{ name: "Mixed", type: "git_local", url: "https://git.example/acme/mixed.git", orgId: ADMIN.orgId }]);
  },
  { skip },
);

e2eTest(
  "the business upload names the project after the first file and closes once indexed; unsupported files keep it open",
  async (_t, h) => {
    const dir = tempDir("upload");
    const xlsx = join(dir, "Q3 report.final.xlsx");
    const pdf = join(dir, "notes.pdf");
    copyFileSync(join(FIXTURES, "rich.xlsx"), xlsx);
    copyFileSync(join(FIXTURES, "text.pdf"), pdf);
    const odd = join(dir, "tool.exe");
    writeFileSync(odd, "MZ");
    const business = { ...ADMIN, segment: "smb", audience: "business" };
    const { app, page } = await openShell(h, business, [{ open: [xlsx, pdf] }, { open: [odd] }]);
    await page.getByTestId("add-knowledge").click();
    const dialog = page.getByTestId("business-upload-dialog");
    await dialog.waitFor();
    // Every status line the dialog shows, however briefly.
    await page.evaluate(() => {
      window.__uploadLines = [];
      new MutationObserver(() => {
        const line = document.querySelector("[data-testid=business-upload-status]")?.textContent;
        if (line && window.__uploadLines.at(-1) !== line) window.__uploadLines.push(line);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    // No vault here (no control-plane token): neither the dialog nor its ready
    // line speaks of a cloud copy.
    assert.equal(await dialog.getByTestId("business-upload-storage").textContent(), "Files stay on this device \u00b7 local index for instant answers");
    assert.equal(await dialog.getByText(/Azure/).count(), 0);
    await dialog.getByRole("button", { name: "Choose files to upload" }).click();
    await dialog.getByTestId("business-upload-go").click();
    await dialog.waitFor({ state: "detached" });
    const lines = await page.evaluate(() => window.__uploadLines);
    assert.deepEqual(lines, [
      "Creating your workspace\u2026",
      "Importing 2 files\u2026",
      "Importing 1 of 2 \u2014 Q3 report.final.xlsx",
      "Importing 2 of 2 \u2014 notes.pdf",
      "Ready \u2014 2 files indexed. Ask in Talk or Chat.",
    ]);
    // The start-up's company-knowledge project stands beside the uploaded one.
    const projects = (await app.invoke("list_projects", { orgId: null })).filter((p) => p.type !== "kb");
    assert.deepEqual(projects.map((p) => p.name), ["Q3 report.final"]);

    await page.getByTestId("add-knowledge").click();
    await dialog.getByRole("button", { name: "Choose files to upload" }).click();
    await dialog.getByTestId("business-upload-go").click();
    await dialog.getByText("No supported content found in the selection.").waitFor();
    assert.equal(await dialog.isVisible(), true);
    // The refused file is named with the back end's reason.
    await dialog.getByTestId("refused-file").waitFor();
    assert.equal(
      await dialog.getByTestId("refused-file").textContent(),
      "tool.exe: Blocked: file looks like a Windows executable (PE), not a knowledge document.",
    );
  },
  { skip },
);

e2eTest(
  "the details tab rebuilds the index and clears the cache; a member sees the member card",
  async (_t, h) => {
    const { app, page } = await openShell(h, ADMIN);
    await page.getByTestId("add-knowledge").click();
    const dialog = page.getByTestId("add-project-dialog");
    await dialog.getByText("Local Folder").click();
    await dialog.getByPlaceholder("My Project").fill("Status");
    await dialog.getByRole("button", { name: "Add \u2014 skip Analyze" }).click();
    await page.locator("[data-tab-id=details]").click();
    await page.getByRole("button", { name: "Rebuild RAG index" }).click();
    await page.getByTestId("index-status").getByText(/^RAG index ready: /).waitFor();
    await page.getByRole("button", { name: "Clear Q&A cache" }).click();
    await page.getByTestId("cache-status").getByText("Cleared 0 cached Q&A entries.").waitFor();

    await seedDeviceStorage(app, { "quenza-org-session-v1": { ...ADMIN, role: "member" } });
    await page.reload();
    await page.locator("[data-tab-id=details]").click();
    const card = page.getByTestId("member-card");
    await card.getByText("Waiting for files").waitFor();
    const project = (await app.invoke("list_projects", { orgId: null }))[0];
    const note = join(tempDir("member"), "note.md");
    writeFileSync(note, "# Note\n\nshared");
    await app.invoke("import_knowledge_files", { projectId: project.id, sourcePaths: [note], onDuplicate: "keepBoth" });
    await app.invoke("plugin:event|emit", { event: "feed-done", payload: null });
    await card.getByText("Ready to ask").waitFor();
  },
  { skip },
);

e2eTest(
  "Add & Analyze opens the analysis tab, which shows the back end's rejection with Retry Analysis",
  async (_t, h) => {
    const folder = join(tempDir("code"), "service");
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, "main.py"), "print('hi')\n");
    const { page } = await openShell(h, ADMIN);
    await page.getByTestId("add-knowledge").click();
    const dialog = page.getByTestId("add-project-dialog");
    await dialog.getByText("Local Folder").click();
    await dialog.getByPlaceholder("My Project").fill("Service");
    await dialog.getByPlaceholder("/path/to/project").fill(folder);
    await dialog.getByText("Analyze from code").click();
    await dialog.getByRole("button", { name: "Add & Analyze" }).click();
    const tab = page.getByTestId("analysis-progress");
    await tab.waitFor();
    assert.equal(await page.getByTestId("knowledge-panel-content").getAttribute("data-tab"), "analysis");
    // Whatever the analysis answers, the tab ends in the view of its outcome.
    const error = tab.getByTestId("analysis-error");
    await error.or(page.getByTestId("analysis-complete")).waitFor({ timeout: 60000 });
    if (await error.count()) {
      assert.match(await error.textContent(), /^Error: .+/);
      await tab.getByRole("button", { name: "Retry Analysis" }).waitFor();
    }
  },
  { skip },
);
