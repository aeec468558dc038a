// The journal view's log against the real back end: what a save sends,
// ratings, deletion, a strategy's domain and a custom expiration.
import assert from "node:assert/strict";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { e2eTest } from "../lib/index.js";
import { PNG, entries, journalOfNewProject } from "../lib/journal.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

e2eTest(
  "shots of trading are not sent after switching to fitness; a fitness strategy switches the form; rating and deleting",
  async (_t, h) => {
    const { app, page, project } = await journalOfNewProject(h);
    await page.getByTestId("journal-welcome").waitFor();
    await page.locator("[data-testid=journal-welcome] [data-domain=trading]").click();
    const shot = join(app.home, "shot.png");
    writeFileSync(shot, Buffer.from(PNG, "base64"));
    app.queueDialogs({ open: [shot] });
    await page.getByRole("button", { name: "Capture a moment" }).click();
    await page.locator("[data-testid=slot-box] [role=button]").first().click();
    await page.getByTestId("undated-dialog").waitFor();
    await page.getByTestId("undated-dialog").getByRole("button", { name: "Skip", exact: true }).click();
    await page.locator("[data-testid=journal-compose] [data-domain=fitness]").click();
    await page.getByTestId("journal-title").fill("Run");
    await page.getByTestId("journal-save").click();
    await page.getByTestId("journal-card").waitFor();
    let [run] = await entries(page, project.id);
    assert.equal(run.domain, "fitness");
    assert.deepEqual(run.mediaPaths, []);

    // Rating from the log gives the dot the win tone; delete asks nothing.
    await page.locator("[data-testid=journal-card]").getByRole("button", { name: "Miss" }).click();
    await page.locator("[data-testid=tone-dot][data-tone=miss]").waitFor();
    await page.locator("[data-testid=journal-card]").getByRole("button", { name: "Win" }).click();
    await page.locator("[data-testid=tone-dot][data-tone=win]").waitFor();
    [run] = await entries(page, project.id);
    assert.equal(run.outcome, "success");

    await page.evaluate(
      (id) =>
        window.__quenza.commandApi.upsertPracticeStrategy({
          projectId: id,
          name: "Morning run",
          domain: "fitness",
          rules: "Run before breakfast, easy pace.",
        }),
      project.id,
    );
    await page.getByRole("button", { name: "Refresh" }).click();
    await page.getByTestId("journal-subtitle").getByText(/^Morning run/).waitFor();
    await page.getByRole("tab", { name: "Capture" }).click();
    await page.getByRole("button", { name: "Quick note" }).click();
    assert.equal(await page.locator("[data-testid=journal-compose] [data-domain=fitness]").getAttribute("aria-pressed"), "true");
    await page.getByRole("button", { name: "Cancel" }).click();

    await page.getByRole("tab", { name: "Log" }).click();
    await page.locator("[data-testid=journal-card]").getByTitle("Delete").click();
    await page.getByText("Nothing in the log yet").waitFor();
    assert.deepEqual(await entries(page, project.id), []);
  },
  { skip, timeout: 110000 },
);

e2eTest(
  "an entry with expiration 3m opens with Custom and saves unchanged",
  async (_t, h) => {
    const { page, project } = await journalOfNewProject(h);
    await page.evaluate(async (id) => {
      const api = window.__quenza.commandApi;
      await api.upsertPracticeStrategy({ projectId: id, name: "Scalp", rules: "Trade the London open only." });
      await api.createJournalEntry({ projectId: id, title: "Three", domain: "trading", expiration: "3m" });
    }, project.id);
    await page.getByRole("button", { name: "Refresh" }).click();
    await page.getByRole("tab", { name: "Log" }).click();
    await page.locator("[data-testid=journal-card]").getByTitle("Edit").click();
    assert.equal(await page.locator("[data-expiration=Custom]").getAttribute("aria-pressed"), "true");
    assert.equal(await page.getByTestId("custom-expiration").inputValue(), "3m");
    await page.getByRole("button", { name: "Update entry" }).click();
    await page.getByTestId("journal-card").waitFor();
    const [entry] = await entries(page, project.id);
    assert.equal(entry.expiration, "3m");
  },
  { skip, timeout: 110000 },
);
