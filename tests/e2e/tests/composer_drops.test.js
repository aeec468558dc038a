// What the chat composer collects to feed into knowledge, in Chromium against
// the real back end: a pasted image stored as an upload, the window's drop
// event with its paths, and a file dropped on the plain browser tab.
import assert from "node:assert/strict";
import { readFileSync, rmSync } from "node:fs";
import { basename, dirname } from "node:path";
import { e2eTest } from "../lib/index.js";
import { chatWorkspace, openChat } from "../lib/chat.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

// A 1×1 PNG.
const PNG_BASE64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
// The app's private upload folder (no XDG_RUNTIME_DIR in the test runs), or
// the random one it makes beside it when that name is taken; each upload
// lies in a folder of its own there, under the name the page gave it.
const UPLOADS = /^\/tmp\/quenza-uploads-\d+(-[A-Za-z0-9]{6})?$/;
const UPLOAD_FOLDER = /^\d+-\d+$/;

const chipPaths = (page) => page.getByTestId("path-chip").evaluateAll((els) => els.map((el) => el.getAttribute("title")));

e2eTest(
  "a pasted PNG, the window's dropped paths and a file dropped on the browser tab become chips",
  async (_t, h) => {
    const { app, conversation } = await chatWorkspace(h);
    const view = await openChat(h, app, conversation);
    const { page } = view;
    const uploads = [];
    try {
      // A synthetic paste of an image without a usable name.
      await page.getByTestId("composer-input").evaluate((box, b64) => {
        const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const data = new DataTransfer();
        data.items.add(new File([bytes], "", { type: "image/png" }));
        box.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      }, PNG_BASE64);
      await page.getByTestId("path-chip").first().waitFor();
      const [pasted] = await chipPaths(page);
      uploads.push(pasted);
      assert.match(dirname(dirname(pasted)), UPLOADS);
      assert.match(basename(dirname(pasted)), UPLOAD_FOLDER);
      assert.equal(basename(pasted), "screenshot-paste.png");
      assert.deepEqual(readFileSync(pasted), Buffer.from(PNG_BASE64, "base64"));
      assert.equal(await page.getByTestId("path-chip").first().locator("span").textContent(), basename(pasted));

      // The window's drop event carries absolute paths.
      const dropped = ["/home/ann/notes/plan.md", "/home/ann/notes/specs"];
      await app.invoke("plugin:event|emit", { event: "quenza://drag-drop", payload: { paths: dropped, position: { x: 40, y: 40 } } });
      await page.waitForFunction(() => document.querySelectorAll("[data-testid=path-chip]").length === 3);
      assert.deepEqual(await chipPaths(page), [pasted, ...dropped]);

      // A plain tab only gets File objects: they are uploaded and collected.
      await page.evaluate(() => {
        const data = new DataTransfer();
        data.items.add(new File(["# Dropped\n\nA note from the desktop.\n"], "dropped note.md", { type: "text/markdown" }));
        window.dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
      });
      await page.waitForFunction(() => document.querySelectorAll("[data-testid=path-chip]").length === 4);
      const uploaded = (await chipPaths(page))[3];
      uploads.push(uploaded);
      assert.match(dirname(dirname(uploaded)), UPLOADS);
      assert.match(basename(dirname(uploaded)), UPLOAD_FOLDER);
      assert.equal(basename(uploaded), "dropped note.md");
      assert.equal(readFileSync(uploaded, "utf8"), "# Dropped\n\nA note from the desktop.\n");
      assert.equal(await page.getByTestId("composer-send").getAttribute("title"), "Feed into knowledge");
      assert.deepEqual(view.consoleErrors, []);
    } finally {
      for (const path of uploads) if (path) rmSync(dirname(path), { recursive: true, force: true });
    }
  },
  { skip, timeout: 120000 },
);

e2eTest(
  "a drop on the browser tab of an empty PDF, a random-bytes .docx and two good files collects the two and names the others",
  async (_t, h) => {
    const { app, conversation } = await chatWorkspace(h);
    const view = await openChat(h, app, conversation);
    const { page } = view;
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File([], "empty.pdf", { type: "application/pdf" }));
      data.items.add(new File(["# Steps\n"], "Release Checklist.md", { type: "text/markdown" }));
      data.items.add(new File([new Uint8Array([0x13, 0x37, 0xde, 0xad])], "random.docx"));
      data.items.add(new File(["plain words"], "q3 plan.txt", { type: "text/plain" }));
      window.dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    await page.getByTestId("composer-refused").waitFor();
    const chips = await chipPaths(page);
    try {
      assert.deepEqual(chips.map((p) => basename(p)), ["Release Checklist.md", "q3 plan.txt"]);
      assert.deepEqual(await page.getByTestId("refused-file").evaluateAll((els) => els.map((e) => e.textContent)), [
        "empty.pdf: Empty upload.",
        "random.docx: Blocked: .docx must be a ZIP/Office package (magic-byte mismatch).",
      ]);
      await page.getByTestId("composer").getByRole("button", { name: "Dismiss" }).click();
      assert.equal(await page.getByTestId("composer-refused").count(), 0);
      assert.equal(await page.getByTestId("path-chip").count(), 2);
    } finally {
      for (const path of chips) rmSync(dirname(path), { recursive: true, force: true });
    }
  },
  { skip, timeout: 120000 },
);
