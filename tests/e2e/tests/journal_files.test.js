// The journal's file inputs in a plain browser tab (`quenza --headless`, no
// desktop window): the timeframe boxes, the camera button and the first-run
// compose form take files through the browser's own chooser or a drop, under
// the user's own names, and a drop on the journal never reaches the chat
// composer beside it.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { e2eTest, tempDir } from "../lib/index.js";
import { chatWorkspace, openChat } from "../lib/chat.js";
import { PNG, entries } from "../lib/journal.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

function browserApp() {
  const home = tempDir("home");
  const runtime = join(home, "run");
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  return { home, realDialogs: true, env: { XDG_RUNTIME_DIR: runtime } };
}

async function choose(page, button, files) {
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), button.click()]);
  await chooser.setFiles(files);
}

// A drop of the page's own kind (File objects) on the element.
async function dropOn(locator, files) {
  await locator.evaluate((el, files) => {
    const data = new DataTransfer();
    for (const f of files) {
      const bytes = f.base64 ? Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0)) : new TextEncoder().encode(f.text);
      data.items.add(new File([bytes], f.name, { type: f.type }));
    }
    for (const type of ["dragenter", "dragover", "drop"]) el.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));
  }, files);
}

async function skipUndated(page) {
  await page.getByTestId("undated-dialog").getByRole("button", { name: "Skip", exact: true }).click();
  await page.getByTestId("undated-dialog").waitFor({ state: "detached" });
}

async function openJournal(h) {
  const { app, project, conversation } = await chatWorkspace(h, { app: browserApp() });
  const view = await openChat(h, app, conversation);
  const { page } = view;
  await page.locator("[data-tab-id=journal]").click();
  await page.getByTestId("journal-welcome").waitFor();
  return { app, project, view, page };
}

const composerChips = (page) => page.getByTestId("path-chip").count();

e2eTest(
  "a timeframe box and the camera button open the browser's chooser; the shots keep the user's file names",
  async (_t, h) => {
    const { project, view, page } = await openJournal(h);
    const charts = tempDir("charts");
    const chart = join(charts, "london open.png");
    writeFileSync(chart, Buffer.from(PNG, "base64"));

    await page.locator("[data-testid=journal-welcome] [data-domain=trading]").click();
    await page.getByRole("button", { name: "Capture a moment" }).click();
    await page.getByTestId("journal-compose").waitFor();
    await choose(page, page.getByTestId("slot-box").first().locator("[role=button]"), [chart]);
    await skipUndated(page);
    await page.getByTestId("slot-box").first().getByTestId("shot-chip").waitFor();
    await page.getByTestId("journal-save").click();
    await page.getByTestId("journal-card").waitFor();
    const [saved] = await entries(page, project.id);
    assert.deepEqual(saved.mediaSlots.map((s) => s.originalName), ["london open.png"]);

    // The camera button of the capture tab.
    await page.getByRole("tab", { name: "Capture" }).click();
    await page.getByTestId("journal-idle").waitFor();
    await choose(page, page.getByRole("button", { name: "Add screenshots" }), [chart]);
    await skipUndated(page);
    await page.getByTestId("journal-compose").getByTestId("shot-chip").waitFor();
    assert.equal(await composerChips(page), 0);
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip, timeout: 120000 },
);

e2eTest(
  "drops on the journal's boxes and first-run form stay in the journal; the composer takes only its own",
  async (_t, h) => {
    const { page } = await openJournal(h);
    const png = { name: "chart.png", type: "image/png", base64: PNG };
    const note = { name: "notes.txt", type: "text/plain", text: "not a chart" };

    // The first-run compose form of a domain without timeframes.
    await page.locator("[data-testid=journal-welcome] [data-domain=fitness]").click();
    await page.getByRole("button", { name: "Capture a moment" }).click();
    await dropOn(page.getByTestId("compose-photos"), [png]);
    await skipUndated(page);
    await page.getByTestId("compose-photos").getByText("1 photo(s) · add more").waitFor();
    assert.equal(await composerChips(page), 0);

    // A refused text file on a timeframe box: the journal says so, the composer stays empty.
    await page.getByTestId("journal-compose").getByRole("button", { name: "Cancel" }).click();
    await page.locator("[data-testid=journal-welcome] [data-domain=trading]").click();
    await page.getByRole("button", { name: "Capture a moment" }).click();
    const box = page.getByTestId("slot-box").nth(1).locator("[role=button]");
    await dropOn(box, [note]);
    await page.getByText("No image found in paste/drop.", { exact: false }).waitFor();
    await dropOn(box, [png]);
    await skipUndated(page);
    await page.getByTestId("slot-box").nth(1).getByTestId("shot-chip").waitFor();
    // A drop elsewhere on the journal is swallowed too.
    await dropOn(page.getByTestId("journal-view").locator("header"), [note]);
    assert.equal(await composerChips(page), 0);

    // The composer still takes a drop on the chat.
    await dropOn(page.getByTestId("composer-input"), [{ name: "plan.md", type: "text/markdown", text: "# Plan\n" }]);
    await page.getByTestId("path-chip").waitFor();
    assert.equal(await composerChips(page), 1);
  },
  { skip, timeout: 120000 },
);
