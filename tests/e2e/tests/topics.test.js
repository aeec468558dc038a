// Topics on the real app: a near-identical second note is grouped with the
// first on the back end's own judgement, the notice's undo gives it a topic
// of its own, and the contexts tab lists that topic.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { e2eTest, tempDir } from "../lib/index.js";
import { shellWithProject } from "../lib/shell.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

const NOTE = "# Budget plan Q3\n\nThe Q3 budget plan covers hiring, cloud spend and the offsite. Hiring grows by two engineers.\n";

e2eTest(
  "a near-identical note is grouped with the first; Undo gives it a topic of its own",
  async (t, h) => {
    const { app, view, page } = await shellWithProject(h, { name: "Finance" });
    await app.invoke("save_setting", { key: "openai_api_key", value: "sk-e2e" });
    const dir = tempDir("notes");
    mkdirSync(dir, { recursive: true });
    const first = join(dir, "budget-plan-q3.md");
    const second = join(dir, "budget-plan-q3-final.md");
    writeFileSync(first, NOTE);
    writeFileSync(second, `${NOTE}Approved.\n`);

    app.queueDialogs({ open: [first] });
    await page.getByRole("button", { name: "+ Files" }).click();
    await page.locator("[data-testid=memory-files] [data-filename='budget-plan-q3.md']").waitFor();
    assert.equal(await page.getByTestId("grouping-notice").count(), 0);

    app.queueDialogs({ open: [second] });
    await page.getByRole("button", { name: "+ Files" }).click();
    const notice = page.getByTestId("grouping-notice");
    await notice.waitFor();
    assert.equal(await notice.getAttribute("role"), "status");
    assert.match(await page.getByTestId("grouping-notice-title").textContent(), /^Grouped “budget-plan-q3-final\.md” with “.+”$/);
    t.diagnostic(`screenshot: ${await view.screenshot("grouping-notice")}`);

    await notice.getByRole("button", { name: "Undo" }).click();
    await notice.waitFor({ state: "detached" });

    await page.locator("[data-tab-id=contexts]").click();
    const row = page.getByTestId("topic-row").filter({ has: page.getByTestId("topic-name").getByText("budget plan q3 final", { exact: true }) });
    await row.waitFor();
    assert.match(await row.getByTestId("topic-meta").textContent(), /^1 item( · |$)/);
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip },
);
