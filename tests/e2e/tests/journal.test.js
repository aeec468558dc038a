// The practice journal against the real back end: the image reader behind
// uploads, and the journal view in the knowledge panel.
import assert from "node:assert/strict";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { e2eTest, seedDeviceStorage } from "../lib/index.js";
import { ADMIN } from "../lib/sessions.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";
const PNG = Buffer.from("89504e470d0a1a0a0000000d49484452", "hex").toString("base64");

async function pageReady(page) {
  await page.getByTestId("sign-in").waitFor();
  await page.waitForFunction(() => window.__quenza !== undefined);
}

// The shell with one project made from the page, its Journal tab open.
async function journalOfNewProject(h, options = {}) {
  const app = await h.startApp(options);
  await seedDeviceStorage(app, { "quenza-org-session-v1": ADMIN });
  const view = await h.openPage(app.url);
  const { page } = view;
  await page.getByTestId("app-shell").waitFor();
  const project = await page.evaluate(async () => {
    const api = window.__quenza.commandApi;
    for (let i = 0; i < 200; i++) {
      try {
        return await api.addProject({ name: "Practice", type: "git_local" });
      } catch (err) {
        if (!String(err).includes("org_id is required")) throw err;
        await new Promise((r) => setTimeout(r, 25));
      }
    }
    throw new Error("organisation never became active");
  });
  await page.reload();
  await page.getByTestId("memory-tab").waitFor();
  await page.locator("[data-tab-id=journal]").click();
  await page.getByTestId("journal-view").waitFor();
  return { app, page, project };
}

const entries = (page, projectId) => page.evaluate((id) => window.__quenza.commandApi.listJournalEntries(id), projectId);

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
  { skip },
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
    await page.getByRole("button", { name: "Skip" }).click();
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
  { skip },
);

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
    await page.getByRole("button", { name: "Skip" }).click();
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
  { skip },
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
  { skip },
);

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
  { skip },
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
  { skip },
);
