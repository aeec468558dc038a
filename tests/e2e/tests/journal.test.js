// The practice journal against the real back end: the image reader behind
// uploads, and saving from the journal view in the knowledge panel.
import assert from "node:assert/strict";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { e2eTest, pageReady } from "../lib/index.js";
import { PNG, entries, journalOfNewProject } from "../lib/journal.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

e2eTest(
  "an uploaded screenshot is readable through the journal's image reader",
  async (_t, h) => {
    const app = await h.startApp();
    const view = await h.openPage(app.url);
    await pageReady(view.page);
    const result = await view.page.evaluate(async (bytes) => {
      const api = window.__quenza.commandApi;
      const path = await api.saveTempUpload(bytes, "chart.png");
      const url = await api.readJournalImageDataUrl(path);
      const text = await api.readJournalTextFile(path).then(
        () => "served",
        (e) => String(e?.message ?? e),
      );
      return { url, text };
    }, PNG);
    assert.equal(result.url, `data:image/png;base64,${PNG}`);
    // The text reader does not serve the upload folder.
    assert.equal(result.text, "Path not allowed");
  },
  { skip, timeout: 110000 },
);

e2eTest(
  "an empty journal welcomes; a blank title, tags and a pasted shot save into the memory folder",
  async (_t, h) => {
    const { page, project } = await journalOfNewProject(h);
    await page.getByTestId("journal-welcome").waitFor();
    await page.getByRole("tab", { name: "Insights" }).click();
    await page.getByText("Insights grow with you").waitFor();
    await page.getByRole("tab", { name: "Capture" }).click();
    await page.locator("[data-testid=journal-welcome] [data-domain=trading]").click();

    // A PNG pasted anywhere in the view lands in the first empty box.
    await page.evaluate((bytes) => {
      const data = Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0));
      const transfer = new DataTransfer();
      transfer.items.add(new File([data], "chart.png", { type: "image/png" }));
      document
        .querySelector("[data-testid=journal-view]")
        .dispatchEvent(new ClipboardEvent("paste", { clipboardData: transfer, bubbles: true, cancelable: true }));
    }, PNG);
    await page.getByTestId("undated-dialog").waitFor();
    await page.getByTestId("undated-dialog").getByRole("button", { name: "Skip", exact: true }).click();
    await page.getByTestId("journal-compose").waitFor();
    await page.getByTestId("journal-title").fill("");
    await page.getByTestId("journal-tags").fill("#eurusd, 5m  london");
    await page.getByTestId("journal-save").click();
    await page.getByTestId("journal-card").waitFor();

    const [saved] = await entries(page, project.id);
    assert.match(saved.title, /^Trading · \d{1,2}:\d{2}/);
    assert.deepEqual(saved.tags, ["eurusd", "5m", "london"]);
    assert.ok(existsSync(saved.knowledgePath), saved.knowledgePath);
    assert.match(saved.knowledgePath, /\/journal\/\d{4}\/\d{2}\/[^/]+\.md$/);
    assert.equal(saved.mediaSlots.length, 1);
    assert.match(saved.mediaSlots[0].path, /\/journal\/\d{4}\/\d{2}\/media\//);
    await page.getByTestId("journal-thumbnail").waitFor();
  },
  { skip, timeout: 110000 },
);
