// The import road in a plain browser tab, as a user meets it with
// `quenza --headless`: no prepared dialog answers, so each import button
// opens Chromium's own file chooser (Playwright's file chooser, the real
// input), the files travel as uploads under the user's own names, every
// refused file is named on screen, and the upload folder is empty after.
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { e2eTest, makeFakeTools, REPO_ROOT, seedDeviceStorage, tempDir, waitFor } from "../lib/index.js";
import { chatWorkspace, openChat } from "../lib/chat.js";
import { ADMIN } from "../lib/sessions.js";
import { shellWithProject } from "../lib/shell.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";
const FIXTURES = join(REPO_ROOT, "tests", "fixtures");
const EMPTY_EXPECTED = "Blocked: .docx must be a ZIP/Office package (magic-byte mismatch).";

// Real documents under the names a user gives them, spaces and all.
function userDocuments(dir) {
  mkdirSync(dir, { recursive: true });
  const checklist = join(dir, "Release Checklist.md");
  writeFileSync(checklist, "# Release checklist\n\nTag the release, then publish the release notes.\n");
  const guide = join(dir, "field guide.docx");
  copyFileSync(join(FIXTURES, "convert", "real.docx"), guide);
  const pdf = join(dir, "libtasn1.pdf");
  copyFileSync(join(FIXTURES, "knowledge", "report.pdf"), pdf);
  return { checklist, guide, pdf };
}

// An empty PDF and a .docx of random bytes: both refused on their way in.
function badDocuments(dir) {
  mkdirSync(dir, { recursive: true });
  const empty = join(dir, "empty.pdf");
  writeFileSync(empty, "");
  const random = join(dir, "random.docx");
  writeFileSync(random, Buffer.from([0x13, 0x37, 0xde, 0xad, 0xbe, 0xef, 0x00, 0x42, 0x99, 0x10]));
  return { empty, random };
}

// Each app gets its own runtime folder, so its upload folder is its own.
function appOptions(home) {
  const runtime = join(home, "run");
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  return { options: { home, realDialogs: true, env: { XDG_RUNTIME_DIR: runtime } }, uploads: join(runtime, "quenza-uploads") };
}

// Every upload the app still holds (each lies in a folder of its own).
const leftUploads = (uploads) => {
  try {
    return readdirSync(uploads, { recursive: true }).filter((p) => p.includes("/"));
  } catch {
    return [];
  }
};

// Clicks a button and answers the browser's chooser with the files.
async function choose(page, button, files) {
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), button.click()]);
  await chooser.setFiles(files);
  return chooser;
}

const listed = (page) => page.locator("[data-testid=memory-files] [data-filename]").evaluateAll((els) => els.map((e) => e.dataset.filename).sort());
const refusals = (scope) => scope.getByTestId("refused-file").evaluateAll((els) => els.map((e) => e.textContent));

e2eTest(
  "the panel's + Files and + Folder open the browser's chooser; files come in under their own names and the uploads are removed",
  async (_t, h) => {
    const home = tempDir("home");
    const tools = makeFakeTools({ tools: ["claude"], dir: join(home, "bin") });
    tools.setReply("claude", "Tag the release first.\n");
    const { options, uploads } = appOptions(home);
    const { app, view, page, project } = await shellWithProject(h, { app: { ...options, tools } });
    const docs = userDocuments(tempDir("docs"));

    const chooser = await choose(page, page.getByRole("button", { name: "+ Files" }), [docs.checklist, docs.guide, docs.pdf]);
    assert.equal(chooser.isMultiple(), true);
    await page.getByText("Imported 3 files \u2014 ready to ask.").waitFor();
    assert.deepEqual(await listed(page), ["Release Checklist.md", "field guide.md", "libtasn1.md"]);
    await page.getByText("Release Checklist", { exact: true }).waitFor();
    const rows = await app.invoke("list_knowledge_files", { projectId: project.id });
    const guide = rows.find((f) => f.filename === "field guide.md");
    const text = await app.invoke("read_knowledge_file", { filepath: guide.filepath });
    assert.match(text, /^# field guide\n/);
    assert.ok(text.includes("> Imported from Word: `field guide.docx`"), text.slice(0, 200));
    const pdfText = await app.invoke("read_knowledge_file", { filepath: rows.find((f) => f.filename === "libtasn1.md").filepath });
    assert.ok(pdfText.includes("> Imported from PDF: `libtasn1.pdf`"), pdfText.slice(0, 200));
    assert.deepEqual(leftUploads(uploads), []);

    // The citations of an answer name the user's file.
    const citations = await page.evaluate(
      ({ projectId }) =>
        new Promise((resolve, reject) => {
          window.__quenza.commandApi
            .createConversation(projectId, "Release")
            .then((c) =>
              window.__quenza.commandApi.chatWithClaude({
                projectId,
                conversationId: c.id,
                prompt: "How do I tag the release checklist?",
                onChunk: () => {},
                onDone: () => {},
                onError: reject,
                onCacheHit: () => {},
                onCitations: resolve,
                planningMode: false,
                onStep: () => {},
                voiceMode: false,
                recentTurns: [],
                onModel: () => {},
              }),
            )
            .catch(reject);
        }),
      { projectId: project.id },
    );
    assert.ok(citations.some((c) => c.sourcePath === "Release Checklist.md"), JSON.stringify(citations));

    // A folder: its files, each under its own name.
    const folder = join(tempDir("folder"), "client docs");
    mkdirSync(join(folder, "notes"), { recursive: true });
    writeFileSync(join(folder, "Meeting notes.md"), "# Meeting notes\n\nWe ship in May.\n");
    writeFileSync(join(folder, "notes", "q3 plan.txt"), "plan for the third quarter");
    await choose(page, page.getByRole("button", { name: "+ Folder" }), folder);
    await page.getByText("Imported 2 files \u2014 ready to ask.").waitFor();
    assert.deepEqual(await listed(page), ["Meeting notes.md", "Release Checklist.md", "field guide.md", "libtasn1.md", "q3 plan.md"]);
    assert.deepEqual(leftUploads(uploads), []);
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip, timeout: 180000 },
);

e2eTest(
  "a mixed choice in the panel imports the two good files and names the empty PDF and the random-bytes .docx",
  async (_t, h) => {
    const { options, uploads } = appOptions(tempDir("home"));
    const { page } = await shellWithProject(h, { app: options });
    const good = userDocuments(tempDir("good"));
    const bad = badDocuments(tempDir("bad"));
    await choose(page, page.getByRole("button", { name: "+ Files" }), [bad.empty, good.checklist, bad.random, good.guide]);
    await page.getByText("Imported 2 files \u2014 ready to ask.").waitFor();
    assert.deepEqual(await refusals(page.getByTestId("import-refused")), ["empty.pdf: Empty upload.", `random.docx: ${EMPTY_EXPECTED}`]);
    assert.deepEqual(await listed(page), ["Release Checklist.md", "field guide.md"]);
    assert.deepEqual(leftUploads(uploads), []);
  },
  { skip, timeout: 120000 },
);

e2eTest(
  "the composer's paperclip and folder buttons open the chooser, name refused files, and the feed imports under the user's names",
  async (_t, h) => {
    const { options, uploads } = appOptions(tempDir("home"));
    const { app, project, conversation } = await chatWorkspace(h, { app: options });
    const view = await openChat(h, app, conversation);
    const { page } = view;
    const good = userDocuments(tempDir("good"));
    const bad = badDocuments(tempDir("bad"));

    await choose(page, page.getByRole("button", { name: "Attach files" }), [good.checklist, bad.empty, bad.random, good.pdf]);
    await page.getByTestId("path-chip").nth(1).waitFor();
    const chips = await page.getByTestId("path-chip").evaluateAll((els) => els.map((el) => el.querySelector("span").textContent));
    assert.deepEqual(chips, ["Release Checklist.md", "libtasn1.pdf"]);
    assert.deepEqual(await refusals(page.getByTestId("composer-refused")), ["empty.pdf: Empty upload.", `random.docx: ${EMPTY_EXPECTED}`]);

    const folder = join(tempDir("folder"), "handbook");
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, "On call.md"), "# On call\n\nPage the owner.\n");
    await choose(page, page.getByRole("button", { name: "Attach folder" }), folder);
    await page.getByTestId("path-chip").nth(2).waitFor();
    assert.equal(await page.getByTestId("composer-refused").count(), 0);

    await page.getByTestId("composer-send").click();
    await waitFor(async () => (await app.invoke("list_knowledge_files", { projectId: project.id })).length === 3, {
      what: "the fed files are listed",
      timeoutMs: 120000,
    });
    const names = (await app.invoke("list_knowledge_files", { projectId: project.id })).map((f) => f.filename).sort();
    assert.deepEqual(names, ["On call.md", "Release Checklist.md", "libtasn1.md"]);
    await waitFor(async () => leftUploads(uploads).length === 0, { what: "the uploads are removed" });
  },
  { skip, timeout: 180000 },
);

e2eTest(
  "the business upload's chooser names refused files, shows the import's progress, and the panel lists the new files",
  async (_t, h) => {
    const { options, uploads } = appOptions(tempDir("home"));
    const app = await h.startApp(options);
    const business = { ...ADMIN, segment: "smb", audience: "business" };
    await seedDeviceStorage(app, { "quenza-org-session-v1": business });
    const view = await h.openPage(app.url);
    const { page } = view;
    await page.getByTestId("app-shell").waitFor();
    const good = userDocuments(tempDir("good"));
    const bad = badDocuments(tempDir("bad"));

    await page.getByTestId("add-knowledge").click();
    const dialog = page.getByTestId("business-upload-dialog");
    await dialog.waitFor();
    await page.evaluate(() => {
      window.__uploadLines = [];
      new MutationObserver(() => {
        const line = document.querySelector("[data-testid=business-upload-status]")?.textContent;
        if (line && window.__uploadLines.at(-1) !== line) window.__uploadLines.push(line);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await choose(page, dialog.getByRole("button", { name: "Choose files to upload" }), [good.checklist, bad.empty, good.guide, bad.random, good.pdf]);
    // No workspace of the user's is open: a new one, named after the first file.
    assert.equal(await dialog.getByRole("radio", { name: "New workspace" }).isChecked(), true);
    assert.equal(await dialog.getByTestId("business-upload-name").inputValue(), "Release Checklist");
    await dialog.getByTestId("business-upload-go").click();
    await dialog.getByText(/^Ready — 3 files indexed\./).waitFor();
    assert.deepEqual(await refusals(dialog.getByTestId("business-upload-refused")), ["empty.pdf: Empty upload.", `random.docx: ${EMPTY_EXPECTED}`]);
    const lines = await page.evaluate(() => window.__uploadLines);
    for (const line of ["Importing 3 files\u2026", "Importing 3 of 3 \u2014 libtasn1.pdf"]) assert.ok(lines.includes(line), JSON.stringify(lines));
    // The project is named after the first file, as the user named it.
    const projects = (await app.invoke("list_projects", { orgId: null })).filter((p) => p.type !== "kb");
    assert.deepEqual(projects.map((p) => p.name), ["Release Checklist"]);
    // With refusals on screen the dialog waits to be closed.
    await dialog.getByRole("button", { name: "Close dialog" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.getByTestId("memory-tab").waitFor();
    await waitFor(async () => (await listed(page)).length === 3, { what: "the panel lists the uploaded files" });
    assert.deepEqual(await listed(page), ["Release Checklist.md", "field guide.md", "libtasn1.md"]);
    assert.deepEqual(leftUploads(uploads), []);
  },
  { skip, timeout: 120000 },
);

e2eTest(
  "a second upload goes into the open workspace by default, and a new one takes the name the user types",
  async (_t, h) => {
    const { options, uploads } = appOptions(tempDir("home"));
    const app = await h.startApp(options);
    await seedDeviceStorage(app, { "quenza-org-session-v1": { ...ADMIN, segment: "smb", audience: "business" } });
    const { page } = await h.openPage(app.url);
    // The start-up has opened the company knowledge's conversation.
    await page.getByTestId("chat-view").waitFor();
    const docs = userDocuments(tempDir("docs"));
    const upload = async (files, choice) => {
      await page.getByTestId("add-knowledge").click();
      const dialog = page.getByTestId("business-upload-dialog");
      await choose(page, dialog.getByRole("button", { name: "Choose files to upload" }), files);
      await choice(dialog);
      await dialog.getByTestId("business-upload-go").click();
      await dialog.getByText(/^Ready — /).waitFor();
      await dialog.waitFor({ state: "detached" });
    };
    const workspaces = async () =>
      (await app.invoke("list_projects", { orgId: ADMIN.orgId }))
        .filter((p) => p.type !== "kb")
        .map((p) => p.name)
        .sort();

    await upload([docs.checklist], async () => {});
    assert.deepEqual(await workspaces(), ["Release Checklist"]);
    await upload([docs.guide], async (dialog) => {
      assert.equal(await dialog.getByRole("radio", { name: "Add to \u201cRelease Checklist\u201d" }).isChecked(), true);
    });
    assert.deepEqual(await workspaces(), ["Release Checklist"]);
    await waitFor(async () => (await listed(page)).length === 2, { what: "both files in the open workspace" });
    assert.deepEqual(await listed(page), ["Release Checklist.md", "field guide.md"]);

    await upload([docs.pdf], async (dialog) => {
      await dialog.getByRole("radio", { name: "New workspace" }).check();
      const name = dialog.getByTestId("business-upload-name");
      assert.equal(await name.inputValue(), "libtasn1");
      await name.fill("Vendor manuals");
    });
    assert.deepEqual(await workspaces(), ["Release Checklist", "Vendor manuals"]);
    await page.getByTestId("header-subtitle").filter({ hasText: "Vendor manuals" }).waitFor();
    await waitFor(async () => (await listed(page)).length === 1, { what: "the new workspace's file" });
    assert.deepEqual(await listed(page), ["libtasn1.md"]);
    assert.deepEqual(leftUploads(uploads), []);
  },
  { skip, timeout: 150000 },
);

e2eTest(
  "the + Files chooser offers an OpenDocument spreadsheet, and the memory list shows it as a spreadsheet",
  async (_t, h) => {
    const { options } = appOptions(tempDir("home"));
    const { page } = await shellWithProject(h, { app: options });
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.getByRole("button", { name: "+ Files" }).click()]);
    const accept = await chooser.element().getAttribute("accept");
    assert.ok(accept.split(",").includes(".ods"), accept);
    await chooser.setFiles(join(FIXTURES, "documents", "budget-2026.ods"));
    await page.getByText("Imported 1 file \u2014 ready to ask.").waitFor();
    const row = page.locator("[data-testid=memory-files] [data-filename]");
    assert.deepEqual(await listed(page), ["budget-2026.md"]);
    await row.getByText(/^Spreadsheet · /).waitFor();
  },
  { skip, timeout: 120000 },
);

e2eTest(
  "Local Folder's Browse asks for the typed path in a browser, and the typed folder is imported",
  async (_t, h) => {
    const { options } = appOptions(tempDir("home"));
    const app = await h.startApp(options);
    await seedDeviceStorage(app, { "quenza-org-session-v1": ADMIN });
    const { page } = await h.openPage(app.url);
    await page.getByTestId("app-shell").waitFor();
    const folder = join(tempDir("src"), "client-docs");
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, "Team handbook.md"), "# Handbook\n\nhow we work");

    await page.getByTestId("add-knowledge").click();
    const dialog = page.getByTestId("add-project-dialog");
    await dialog.getByText("Local Folder").click();
    await dialog.getByTitle("Browse for folder").first().click();
    await dialog.getByTestId("typed-path-hint").waitFor();
    const field = dialog.getByPlaceholder("/path/to/project");
    assert.equal(await field.evaluate((el) => el === document.activeElement), true);
    await field.fill(folder);
    await dialog.getByPlaceholder("My Project").fill("Client docs");
    await dialog.getByRole("button", { name: "Add \u2014 skip Analyze" }).click();
    await page.getByTestId("memory-tab").waitFor();
    await waitFor(async () => (await listed(page)).length === 1, { what: "the folder's file is listed" });
    assert.deepEqual(await listed(page), ["Team handbook.md"]);
  },
  { skip, timeout: 120000 },
);
