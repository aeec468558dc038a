// Text contrast in every theme, measured by axe-core in the page: the chat
// with an answer, the knowledge panel's tabs, the journal's tabs, the More
// menu, every settings tab and the sign-in screen each meet 4.5:1 (3:1 for
// large text), their status and error lines (Talk without a microphone, a
// refused file, the journal's no-image line, a failed sign-in, Talk's
// fall-back from realtime) included.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { e2eTest, FAKE_ANSWER, seedAccountServer, seedDeviceStorage, silenceWav, tempDir, waitFor } from "../lib/index.js";
import { openaiChatWorkspace, openChat, sendTyped } from "../lib/chat.js";
import { talkChat } from "../lib/talk.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const THEMES = ["atelier", "obsidian", "navy", "harbor", "carbon", "editorial"];

// The shell's background clouds and grain are images to axe, which then
// cannot tell a colour behind the text and leaves it unchecked. They are
// faint (at most 18 % alpha), so the check reads the text against the
// page's own background colour instead.
const SOLID_BACKGROUND = ".app-mesh { background: hsl(var(--background)) !important; } .app-mesh::before { display: none !important; }";

// The contrast failures axe finds in the page as it is now, one line each.
async function contrastFailures(page) {
  // Evaluated rather than added as a script tag: the page's content policy
  // refuses inline scripts.
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.evaluate(`${AXE}\n;void 0`);
  assert.equal(await page.evaluate(() => typeof window.axe?.run), "function");
  await page.addStyleTag({ content: SOLID_BACKGROUND });
  const result = await page.evaluate(() => window.axe.run(document, { runOnly: { type: "rule", values: ["color-contrast"] }, resultTypes: ["violations"] }));
  return result.violations.flatMap((v) =>
    v.nodes.map((n) => {
      const data = n.any[0]?.data ?? {};
      return `${n.target.join(" ")} "${(n.html.match(/>([^<]{1,40})/)?.[1] ?? "").trim()}" ${data.fgColor} on ${data.bgColor} = ${data.contrastRatio}:1 (wants ${data.expectedContrastRatio})`;
    }),
  );
}

// A drop of files (File objects, as a browser tab gets them) on the element.
async function dropFiles(locator, files) {
  await locator.evaluate((el, files) => {
    const data = new DataTransfer();
    for (const f of files) data.items.add(new File([f.text], f.name, { type: f.type }));
    for (const type of ["dragenter", "dragover", "drop"]) el.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));
  }, files);
}

for (const theme of THEMES) {
  e2eTest(
    `every main view of the ${theme} theme meets the text contrast minimums`,
    async (t, h) => {
      const { app, project, conversation } = await openaiChatWorkspace(h, { theme });
      await seedDeviceStorage(app, { "quenza-theme": theme });
      await seedAccountServer(h, app);
      const doc = join(tempDir("doc"), "runbook.md");
      writeFileSync(doc, "# Runbook\n\nRestart the worker, then check the queue.\n");
      await app.invoke("import_knowledge_files", { projectId: project.id, sourcePaths: [doc] });

      const view = await openChat(h, app, conversation, await h.openPage(app.url, { microphone: "none" }));
      const { page } = view;
      await page.waitForFunction((want) => document.documentElement.dataset.theme === want, theme);
      await sendTyped(page, "What does the runbook say?");
      await page.locator("[data-testid=message][data-role=assistant][data-streaming=false]").filter({ hasText: FAKE_ANSWER }).waitFor();

      const failures = [];
      const check = async (name) => {
        for (const line of await contrastFailures(page)) failures.push(`${name}: ${line}`);
        t.diagnostic(`screenshot: ${await view.screenshot(`contrast-${theme}-${name}`)}`);
      };

      await check("chat");
      // The chat's status lines: Talk without a microphone, a refused file.
      await page.getByTestId("talk-button").click();
      await page.getByTestId("talk-error").waitFor();
      await dropFiles(page.getByTestId("composer-input"), [{ name: "empty.pdf", type: "application/pdf", text: "" }]);
      await page.getByTestId("composer-refused").waitFor();
      await check("chat-status-lines");
      // Every tab the workspace offers.
      const tabs = await page.locator("[role=tab][data-tab-id]").evaluateAll((els) => els.map((el) => el.dataset.tabId));
      assert.ok(tabs.length >= 4, `tabs: ${tabs}`);
      for (const id of tabs) {
        await page.locator(`[role=tab][data-tab-id=${id}]`).click();
        await page.locator(`[data-testid=knowledge-panel-content][data-tab="${id}"]`).waitFor();
        await check(`panel-${id}`);
      }
      // The journal's tabs, its compose form with the no-image line.
      await page.locator("[role=tab][data-tab-id=journal]").click();
      await page.locator("[data-testid=journal-welcome] [data-domain=trading]").click();
      await page.getByRole("button", { name: "Capture a moment" }).click();
      await dropFiles(page.getByTestId("slot-box").first().locator("[role=button]"), [{ name: "notes.txt", type: "text/plain", text: "x" }]);
      await page.getByTestId("journal-error").waitFor();
      await check("journal-compose");
      for (const name of ["Log", "Insights", "Strategy"]) {
        await page.getByRole("tab", { name }).click();
        await check(`journal-${name.toLowerCase()}`);
      }

      await page.getByTitle("More").click();
      await page.getByTestId("more-menu").waitFor();
      await check("more-menu");
      await page.getByTitle("More").click();

      await page.getByTestId("open-settings").click();
      await page.getByRole("dialog", { name: "Settings" }).waitFor();
      for (const id of ["general", "usage", "models", "providers", "knowledge", "voice", "integrations"]) {
        await page.getByTestId(`settings-tab-${id}`).click();
        await page.getByTestId(`settings-body-${id}`).waitFor();
        await check(`settings-${id}`);
      }
      await page.getByRole("button", { name: "Close settings", exact: true }).click();
      await page.getByRole("dialog", { name: "Settings" }).waitFor({ state: "hidden" });

      await page.getByTitle("More").click();
      await page.getByRole("menuitem", { name: "Sign out" }).click();
      await page.getByTestId("sign-in").waitFor();
      await page.getByTestId("server-status").waitFor();
      await check("sign-in");
      await page.getByPlaceholder("you@company.com").fill("nobody@acme.test");
      await page.getByPlaceholder("Your password").fill("not-the-password");
      await page.getByTestId("sign-in-submit").click();
      await page.getByTestId("sign-in-error").waitFor();
      await check("sign-in-error");

      assert.deepEqual(failures, []);
    },
    { skip, timeout: 180000 },
  );
}

// The fall-back notice needs a microphone and a realtime peer that refuses,
// so it has a run of its own; the user switches the theme in the settings
// and the notice stays on the dock meanwhile.
e2eTest(
  "Talk's fall-back from realtime meets the text contrast minimums in every theme",
  async (t, h) => {
    const { fakes, page, calls, view } = await talkChat(h, { wav: silenceWav() });
    fakes.realtime.refuseUpgrade = true;
    await page.getByTestId("talk-button").click();
    await waitFor(() => calls.find((c) => c.cmd === "realtime_ws_start" && c.answer), { what: "the refused start" });
    await page.getByTestId("talk-overlay-expand").click();
    await page.getByTestId("talk-fallback").waitFor();

    const failures = [];
    for (const theme of THEMES) {
      await page.getByTestId("open-settings").click();
      await page.getByRole("dialog", { name: "Settings" }).waitFor();
      await page.getByTestId("settings-tab-general").click();
      await page.locator(`[data-theme-card=${theme}]`).click();
      await page.waitForFunction((want) => document.documentElement.dataset.theme === want, theme);
      await page.getByRole("button", { name: "Close settings", exact: true }).click();
      await page.getByRole("dialog", { name: "Settings" }).waitFor({ state: "hidden" });
      await page.getByTestId("talk-fallback").waitFor();
      for (const line of await contrastFailures(page)) failures.push(`${theme}: ${line}`);
      t.diagnostic(`screenshot: ${await view.screenshot(`contrast-${theme}-talk-fallback`)}`);
    }
    assert.deepEqual(failures, []);
  },
  { skip, timeout: 180000 },
);
