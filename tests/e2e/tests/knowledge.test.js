// The knowledge panel against the real app: folder and file imports into a
// project's memory, the already-shared question, a reload after feed-done
// and opening a file.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { e2eTest, tempDir } from "../lib/index.js";
import { shellWithProject } from "../lib/shell.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";


function writeFiles(dir, files) {
  mkdirSync(dir, { recursive: true });
  for (const [name, text] of Object.entries(files)) writeFileSync(join(dir, name), text);
  return Object.keys(files).map((name) => join(dir, name));
}

const statusText = (page) => page.getByTestId("import-status-text");
const listed = (page) => page.locator("[data-testid=memory-files] [data-filename]").evaluateAll((els) => els.map((e) => e.dataset.filename));

e2eTest(
  "a folder of three files is imported and listed; a lone unsupported file finds nothing",
  async (_t, h) => {
    const { app, page } = await shellWithProject(h);
    const folder = join(tempDir("docs"), "client-docs");
    writeFiles(folder, { "alpha.md": "# Alpha\n\nfirst", "beta.txt": "beta words here", "gamma.csv": "a,b\n1,2\n" });
    app.queueDialogs({ open: folder });
    await page.getByRole("button", { name: "+ Folder" }).click();
    await page.getByText("Imported 3 files \u2014 ready to ask.").waitFor();
    assert.equal((await listed(page)).length, 3);
    assert.deepEqual(await page.locator("[data-testid=memory-files] section").evaluateAll((els) => els.map((e) => e.dataset.group)), ["Your files"]);

    const [odd] = writeFiles(tempDir("odd"), { "tool.exe": "MZ\u0000\u0001" });
    app.queueDialogs({ open: [odd] });
    await page.getByRole("button", { name: "+ Files" }).click();
    await page.locator("[data-testid=import-status][data-kind=empty]").waitFor();
    assert.equal(await statusText(page).textContent(), "No supported files found in the selection.");
    assert.equal((await listed(page)).length, 3);
  },
  { skip },
);

e2eTest(
  "two of five files were shared before: replace updates them, cancel changes nothing",
  async (_t, h) => {
    const { app, page, project } = await shellWithProject(h);
    const paths = writeFiles(tempDir("five"), {
      "one.md": "# One\n\nold",
      "two.md": "# Two\n\nold",
      "three.md": "# Three",
      "four.txt": "four",
      "five.md": "# Five",
    });
    await app.invoke("import_knowledge_files", { projectId: project.id, sourcePaths: paths.slice(0, 2), onDuplicate: "keepBoth" });

    app.queueDialogs({ open: paths });
    await page.getByRole("button", { name: "+ Files" }).click();
    const dialog = page.getByTestId("already-shared-dialog");
    await dialog.waitFor();
    assert.equal(await dialog.getByRole("heading").textContent(), "2 of these files were already shared");
    assert.equal(await dialog.locator("[data-testid=already-shared-list] li").count(), 2);
    await dialog.getByRole("button", { name: "Replace existing" }).click();
    await page.getByText("Updated 2 existing files \u2014 ready to ask.").waitFor();
    const memory = async () => {
      const rows = await app.invoke("list_knowledge_files", { projectId: project.id });
      return Promise.all(rows.map(async (f) => [f.filename, await app.invoke("read_knowledge_file", { filepath: f.filepath })]));
    };
    const afterReplace = await memory();
    assert.equal(afterReplace.length, 5);

    app.queueDialogs({ open: paths });
    await page.getByRole("button", { name: "+ Files" }).click();
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.equal(await page.getByTestId("import-status").count(), 0);
    assert.deepEqual(await memory(), afterReplace);
  },
  { skip },
);

e2eTest(
  "a file imported through the command client shows when its import ends, one written by a feed after feed-done, and opens as plain text",
  async (_t, h) => {
    const { app, page, project } = await shellWithProject(h);
    await page.getByText("No knowledge files yet").waitFor();
    const [note] = writeFiles(tempDir("fed"), { "Team_onboarding-notes.md": "# Onboarding\n\n**not bold** here" });
    const [row] = await app.invoke("import_knowledge_files", { projectId: project.id, sourcePaths: [note], onDuplicate: "keepBoth" });
    await page.getByText("Team_onboarding-notes", { exact: true }).waitFor();
    // A file that reached the memory folder with no import of its own.
    writeFileSync(join(dirname(row.filepath), "Second look.md"), "# Second look");
    assert.equal(await page.getByText("Second look").count(), 0);
    await app.invoke("plugin:event|emit", { event: "feed-done", payload: { projectId: project.id } });
    await page.getByText("Second look").waitFor();
    await page.getByText("Team_onboarding-notes", { exact: true }).click();
    const text = page.getByTestId("file-view-text");
    await text.waitFor();
    assert.match(await text.textContent(), /\*\*not bold\*\* here/);
    assert.equal(await text.evaluate((el) => el.tagName), "PRE");
    await page.getByTitle("Back to file list").click();
    await page.getByTestId("memory-files").waitFor();
  },
  { skip },
);
