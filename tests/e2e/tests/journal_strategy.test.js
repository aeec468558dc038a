// The journal's Strategy tab and Insights panels against the real back end:
// saving and clearing a strategy, live quotes and the playbook assist.
import assert from "node:assert/strict";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { e2eTest } from "../lib/index.js";
import { PNG, entries, journalOfNewProject } from "../lib/journal.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

e2eTest(
  "a trading strategy with a trade way and two samples is saved, shown and cleared; entries stay",
  async (_t, h) => {
    const { app, page, project } = await journalOfNewProject(h);
    await page.evaluate((id) => window.__quenza.commandApi.createJournalEntry({ projectId: id, title: "Kept" }), project.id);
    await page.getByRole("button", { name: "Refresh" }).click();
    await page.getByRole("tab", { name: "Capture" }).click();
    await page.getByRole("button", { name: "Quick note" }).click();
    await page.locator("[data-testid=journal-compose] [data-domain=trading]").click();
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("tab", { name: "Strategy" }).click();
    await page.getByTestId("strategy-name").fill("London scalp");
    await page.getByRole("button", { name: "+ Add my first trading type" }).click();
    await page.getByPlaceholder("Name this type (your words)").fill("Trend");
    const one = join(app.home, "one.png");
    const two = join(app.home, "two.png");
    writeFileSync(one, Buffer.from(PNG, "base64"));
    writeFileSync(two, Buffer.from(PNG, "base64"));
    app.queueDialogs({ open: [one, two] });
    await page.locator("[data-testid=sample-box]").first().getByRole("button").first().click();
    await page.locator("[data-testid=sample-box]").first().getByText("2 · +").waitFor();
    await page.getByTestId("strategy-save").click();
    await page.getByTestId("journal-subtitle").getByText("London scalp · 5m / 1m / 5s · 18:00").waitFor();

    const saved = await page.evaluate((id) => window.__quenza.commandApi.getActivePracticeStrategy(id), project.id);
    assert.equal(saved.samples.length, 2);
    const samples = saved.samples.map((s) => s.path);
    for (const path of samples) assert.ok(existsSync(path), path);
    const strategies = join(samples[0], "..", "..", "..");
    assert.ok(existsSync(join(strategies, `${saved.id}.md`)));

    const questions = [];
    page.on("dialog", (d) => {
      questions.push(d.message());
      void d.accept();
    });
    await page.getByRole("tab", { name: "Strategy" }).click();
    await page.getByRole("button", { name: "Clear strategy" }).click();
    await page.getByRole("button", { name: "Save & start training" }).waitFor();
    assert.deepEqual(questions, [
      "Clear your strategy setup? Journal entries stay — only the playbook definition is removed so you can start fresh.",
    ]);
    assert.deepEqual(await page.evaluate((id) => window.__quenza.commandApi.listPracticeStrategies(id), project.id), []);
    assert.equal((await entries(page, project.id)).length, 1);
    assert.ok(!existsSync(join(strategies, `${saved.id}.md`)));
  },
  { skip, timeout: 110000 },
);

e2eTest(
  "live quotes follow the setting; the assist shows its chips and records a mark",
  async (_t, h) => {
    const fakes = await h.startFakes();
    const { page, project } = await journalOfNewProject(h, { fakes });
    const chart = () => fakes.market.received(/^\/v8\/finance\/chart\//).length;
    await page.evaluate(() => window.__quenza.commandApi.saveSetting("live_market_enabled", "false"));
    await page.reload();
    await page.locator("[data-tab-id=journal]").click();
    await page.getByRole("tab", { name: "Insights" }).click();
    await page.getByTestId("playbook-assist").waitFor();
    assert.equal(await page.getByTestId("live-quotes").count(), 0);
    assert.equal(chart(), 0);

    await page.getByTestId("assist-question").fill("EURUSD 5m london breakout");
    await page.getByRole("button", { name: "Run assist" }).click();
    await page.getByTestId("assist-summary").waitFor();
    assert.ok((await page.getByTestId("assist-result").textContent()).includes("insufficient"));
    await page.getByRole("button", { name: "Mark Win" }).click();
    let logged = [];
    for (let i = 0; i < 100 && !(logged[0] && logged[0].outcome === "success"); i++) {
      logged = await page.evaluate((id) => window.__quenza.commandApi.listPlaybookAssists(id), project.id);
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(logged[0].outcome, "success");

    await page.evaluate(() => window.__quenza.commandApi.saveSetting("live_market_enabled", "true"));
    await page.reload();
    await page.locator("[data-tab-id=journal]").click();
    await page.getByRole("tab", { name: "Insights" }).click();
    await page.getByTestId("live-quotes").waitFor();
    await page.locator("[data-testid=quote-row]").nth(2).waitFor();
    assert.equal(await page.locator("[data-testid=quote-row]").count(), 3);
    assert.ok(chart() >= 3);
  },
  { skip, timeout: 110000 },
);
