// Project analysis from the page against the real app and the fake claude:
// a complete run with its live log, the kept log after a restart, cancel
// while the tool is held, the index and cache buttons, a member's card, and
// a member's own run listing all it wrote.
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { e2eTest, makeBareRepo, makeFakeTools, seedDeviceStorage, tempDir, waitFor } from "../lib/index.js";
import { ADMIN } from "../lib/sessions.js";
import { shellWithProject } from "../lib/shell.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

// A small source tree and a home with only claude on the search path, so an
// analysis of the tree runs through it.
function shopSource() {
  const src = tempDir("src");
  mkdirSync(join(src, "src"), { recursive: true });
  writeFileSync(join(src, "README.md"), "# Shop\n\nA small shop.\n");
  writeFileSync(join(src, "src", "main.rs"), "pub fn main() {}\n");
  const home = tempDir("home");
  const tools = makeFakeTools({ tools: ["claude"], dir: join(home, "bin") });
  tools.setReply("claude", "# Notes\n\nScanned the source.\n");
  return { src, home, tools };
}

// A local folder project over that tree.
async function localProject(h, options = {}) {
  const { src, home, tools } = shopSource();
  const shell = await shellWithProject(h, {
    name: "Shop",
    fields: { type: "local", localPath: src },
    app: { home, tools },
    ...options,
  });
  return { ...shell, tools, home };
}

const tab = (page, id) => page.locator(`[role=tab][data-tab-id=${id}]`);
const logLines = (page, testId) => page.getByTestId(testId).locator("div.whitespace-pre-wrap").allTextContents();

e2eTest(
  "a complete run shows its steps and live log, ends with the generated files, and keeps the log over a restart",
  async (_t, h) => {
    const { app, page, home, tools } = await localProject(h);
    // Held, so the live view is seen while the run is still going: a fast
    // app would otherwise finish before the test looks.
    tools.hold("claude");
    try {
      await tab(page, "details").click();
      await page.getByRole("button", { name: "Start / Re-run Analysis" }).click();
      await page.getByTestId("analysis-progress").waitFor();
      await page.getByText("Live Claude Activity").waitFor();
    } finally {
      tools.release("claude");
    }
    await page.getByTestId("analysis-complete").waitFor({ timeout: 120000 });
    assert.equal(await page.getByRole("heading", { name: "Analysis complete" }).count(), 1);

    const lines = await logLines(page, "previous-log");
    assert.ok(lines.length > 1 && lines.length <= 100, `log lines: ${lines.length}`);
    const generated = page.getByTestId("generated-files").getByRole("button");
    assert.ok((await generated.count()) >= 7);
    await generated.first().click();
    await page.getByTestId("file-view-text").waitFor();
    assert.ok((await page.getByTestId("file-view-text").textContent()).length > 0);

    await app.stop();
    const again = await h.startApp({ home, tools });
    const view = await h.openPage(again.url);
    await view.page.getByTestId("app-shell").waitFor();
    await tab(view.page, "analysis").click();
    await view.page.getByText("Previous Analysis Logs").waitFor();
    assert.deepEqual(await logLines(view.page, "previous-log"), lines);
  },
  { skip, timeout: 180000 },
);

e2eTest(
  "cancelling while the tool is held ends in the failed view with a retry",
  async (_t, h) => {
    const { page, tools } = await localProject(h);
    tools.hold("claude");
    try {
      await tab(page, "details").click();
      await page.getByRole("button", { name: "Start / Re-run Analysis" }).click();
      await tab(page, "details").click();
      await page.getByRole("button", { name: "Stop / Cancel Analysis" }).click();
      await tab(page, "analysis").click();
      await page.getByText("Analysis Failed").waitFor();
      assert.equal(await page.getByTestId("analysis-error").textContent(), "Error: Analysis cancelled by user.");
      assert.equal(await page.getByRole("button", { name: "Retry Analysis" }).count(), 1);
    } finally {
      tools.release("claude");
    }
  },
  { skip },
);

e2eTest(
  "the index and cache buttons report their results",
  async (_t, h) => {
    const { page } = await shellWithProject(h);
    await tab(page, "details").click();
    await page.getByRole("button", { name: "Rebuild RAG index" }).click();
    await page.getByText(/^RAG index ready: /).waitFor();
    await page.getByRole("button", { name: "Clear Q&A cache" }).click();
    await page.getByText("Cleared 0 cached Q&A entries.").waitFor();
  },
  { skip },
);

e2eTest(
  "a member sees the workspace card, waiting for files until an import",
  async (_t, h) => {
    const { app, page, project } = await shellWithProject(h, { session: { ...ADMIN, role: "member" } });
    await tab(page, "details").click();
    const card = page.getByTestId("member-card");
    await card.getByText("Waiting for files").waitFor();
    const doc = join(tempDir("doc"), "notes.md");
    writeFileSync(doc, "# Notes\n\nsomething to ask about\n");
    await app.invoke("import_knowledge_files", { projectId: project.id, sourcePaths: [doc] });
    await page.reload();
    await tab(page, "details").click();
    await card.getByText("Ready to ask").waitFor();
  },
  { skip },
);

e2eTest(
  "an admin publishes to the knowledge repository: the folder is filled, a blank one is dropped, a refused push is reported",
  async (_t, h) => {
    const { app, page, project } = await shellWithProject(h, { name: "Shop" });
    const repo = makeBareRepo();
    const importDoc = async (name) => {
      const doc = join(tempDir("doc"), name);
      writeFileSync(doc, `# ${name}\n\nwhat the team knows\n`);
      await app.invoke("import_knowledge_files", { projectId: project.id, sourcePaths: [doc] });
    };
    await importDoc("runbook.md");
    await page.reload();
    await tab(page, "details").click();
    const folder = page.getByTestId("kb-folder");
    const kbFolderOf = async () => {
      const list = await page.evaluate(() => window.__quenza.commandApi.listProjects());
      const metadata = list.find((p) => p.id === project.id)?.metadata;
      return typeof metadata === "string" ? JSON.parse(metadata).kbFolderPath : metadata?.kbFolderPath;
    };
    await folder.fill("  ");
    await folder.blur();
    for (let i = 0; i < 100 && (await kbFolderOf()) !== undefined; i++) await page.waitForTimeout(50);
    assert.equal(await kbFolderOf(), undefined, "a blank folder is not kept");

    // Configured only now: a sync of the repository gives every project its
    // default folder again.
    await app.invoke("save_setting", { key: "knowledge_repo_url", value: repo.url });
    const publish = page.getByRole("button", { name: "Publish local memory to Company KB" });
    await publish.click();
    await page.getByTestId("repo-status").getByText(/^Auto-published 1 file\(s\) to `projects\/shop` and pushed/).waitFor();
    assert.equal(await folder.inputValue(), "projects/shop");

    const hook = join(repo.path, "hooks", "pre-receive");
    writeFileSync(hook, "#!/bin/sh\necho 'pushes are closed' >&2\nexit 1\n");
    chmodSync(hook, 0o755);
    await importDoc("second.md");
    await publish.click();
    await page
      .getByTestId("repo-status")
      .getByText(/but push failed \u2014 check Git credentials for the knowledge repo\.$/)
      .waitFor();
  },
  { skip, timeout: 120000 },
);

e2eTest(
  "a member who adds a folder and analyzes it sees every document the run wrote, as many as the memory folder holds",
  async (_t, h) => {
    const { src, home, tools } = shopSource();
    const app = await h.startApp({ home, tools, dialogs: [{ open: src }] });
    await seedDeviceStorage(app, { "quenza-org-session-v1": { ...ADMIN, role: "member", userId: "user-bob", userName: "Bob" } });
    const { page } = await h.openPage(app.url);
    await page.getByTestId("app-shell").waitFor();

    await page.getByTestId("add-knowledge").click();
    const dialog = page.getByTestId("add-project-dialog");
    await dialog.getByText("Local Folder").click();
    await dialog.getByTitle("Browse for folder").first().click();
    await dialog.getByPlaceholder("My Project").fill("Shop");
    await dialog.getByText("Analyze from code").click();
    await dialog.getByRole("button", { name: "Add & Analyze" }).click();
    await dialog.waitFor({ state: "detached" });

    // The run ends by recording the memory folder it wrote, with the project ready.
    const shop = async () => (await app.invoke("list_projects", { orgId: null })).find((p) => p.name === "Shop");
    const project = await waitFor(async () => {
      const p = await shop();
      return p?.status === "ready" && p.memoryPath ? p : null;
    }, { what: "the analysis to end", timeoutMs: 120000 });
    // What the member is owed: every top-level Markdown file of the memory
    // folder and of the project's own folder, one per name.
    const markdown = (dir) => readdirSync(dir).filter((n) => n.endsWith(".md"));
    const memory = markdown(project.memoryPath);
    assert.ok(memory.length >= 7, `generated: ${memory}`);
    const want = [...new Set([...memory, ...markdown(src)])].sort();
    const listed = page.locator("[data-testid=memory-files] [data-filename]");
    await waitFor(async () => (await listed.count()) === want.length, { what: `${want.length} files in the Memory tab` });
    assert.deepEqual((await listed.evaluateAll((els) => els.map((el) => el.dataset.filename))).sort(), want);
  },
  { skip, timeout: 180000 },
);
