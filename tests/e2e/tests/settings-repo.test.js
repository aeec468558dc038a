// The settings view's company knowledge repository: Save & Sync with a local
// bare repository, a failing sync, and Disconnect.
import assert from "node:assert/strict";
import { e2eTest, makeBareRepo, openSettings, settingsTab } from "../lib/index.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

e2eTest(
  "Save & Sync indexes a local repository, a failing sync keeps the connected box, and Disconnect removes it",
  async (_t, h) => {
    const repo = makeBareRepo({ files: { "guide.md": "# Guide\n\nHow we work.\n", "faq/answers.md": "# FAQ\n\nAnswers.\n" } });
    const { page } = await openSettings(h);
    await settingsTab(page, "knowledge");
    const sync = page.getByTestId("repo-sync");
    assert.equal(await sync.isDisabled(), true, "blank address");
    assert.equal(await sync.textContent(), "Save & Sync Now");

    const seen = [];
    await page.exposeFunction("__seenStatus", (text) => seen.push(text));
    await page.evaluate(() => {
      new MutationObserver(() => {
        const line = document.querySelector("[data-testid=repo-status]")?.textContent;
        if (line) window.__seenStatus(line);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.getByTestId("field-knowledgeRepoUrl").fill(repo.url);
    await sync.click();
    const connected = page.getByTestId("repo-connected");
    await connected.waitFor();
    assert.match(await page.getByTestId("repo-status").textContent(), /^Sync complete\. 2 file\(s\) indexed, /);
    assert.match(await connected.textContent(), /2 indexed files$/);
    assert.ok(await connected.textContent().then((s) => s.includes(repo.url)));
    assert.ok(seen.some((s) => !s.startsWith("Sync complete")), `progress lines: ${seen}`);
    assert.equal(await sync.textContent(), "Save & Re-sync");

    await page.getByTestId("field-knowledgeRepoUrl").fill(`${repo.url}-missing`);
    await sync.click();
    await page.waitForFunction(() => document.querySelector("[data-testid=repo-sync]").textContent === "Save & Re-sync" && !document.querySelector("[data-testid=repo-sync]").disabled);
    assert.doesNotMatch(await page.getByTestId("repo-status").textContent(), /^Sync complete/);
    assert.ok((await connected.textContent()).includes(repo.url), "the connected box is as it was");

    await page.getByTestId("repo-disconnect").click();
    await page.getByTestId("repo-status").filter({ hasText: "Knowledge repository disconnected." }).waitFor();
    await connected.waitFor({ state: "detached" });
    assert.equal(await page.getByTestId("field-knowledgeRepoUrl").inputValue(), "");
    assert.equal(await page.getByTestId("field-knowledgeRepoBranch").inputValue(), "main");
  },
  { skip, timeout: 120000 },
);
