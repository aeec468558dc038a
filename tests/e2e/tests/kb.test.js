// The company knowledge repository against the real app: the start-up opens
// the organisation's company-knowledge conversation, and the page publishes a
// project's memory to a local bare repository with its progress messages.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { e2eTest, makeBareRepo, seedDeviceStorage, waitFor } from "../lib/index.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

const SCHOOL = {
  orgId: "org-hill",
  orgName: "Hill School",
  role: "teacher",
  segment: "school",
  audience: "business",
  userId: "user-t",
  userName: "Teacher",
  userEmail: "t@hill.test",
  branding: { productName: "Quenza", companyName: "Hill School", assistantIntro: "I'm your AI teammate for Hill School." },
  membersCanViewCompanyKb: false,
};

const select = (app, query) => app.invoke("plugin:sql|select", { db: "sqlite:quenza.db", query, values: [] });

e2eTest(
  "a school session starts in its company-knowledge conversation",
  async (_t, h) => {
    const app = await h.startApp();
    await seedDeviceStorage(app, { "quenza-org-session-v1": SCHOOL });
    const view = await h.openPage(app.url);
    const { page } = view;
    await page.waitForFunction(
      () => document.querySelector("[data-testid=header-subtitle]")?.textContent === "School Knowledge",
      null,
      { timeout: 5000 },
    );
    const rows = await select(
      app,
      "SELECT p.type AS type, c.id AS id, c.title AS title FROM projects p JOIN conversations c ON c.project_id = p.id",
    );
    assert.deepEqual(rows.map((r) => [r.type, r.title]), [["kb", "Ask School Knowledge"]]);
    await page.waitForFunction(
      (id) => document.querySelector("[data-testid=chat-view]")?.dataset.conversationId === id,
      rows[0].id,
      { timeout: 5000 },
    );
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip },
);

e2eTest(
  "the page publishes a project's memory and sees the progress in order",
  async (_t, h) => {
    const repo = makeBareRepo();
    const app = await h.startApp();
    await seedDeviceStorage(app, { "quenza-org-session-v1": SCHOOL });
    const view = await h.openPage(app.url);
    const { page } = view;
    await page.getByTestId("app-shell").waitFor();
    await waitFor(async () => (await select(app, "SELECT id FROM projects WHERE type = 'kb'")).length === 1, {
      what: "company-knowledge project",
    });
    // The start-up's repository sync ends before the company conversation
    // opens; a repository set earlier would be cloned by it, not by the publish.
    await page.waitForFunction(() => Boolean(document.querySelector("[data-testid=chat-view]")?.dataset.conversationId));
    const project = await app.invoke("add_project", { project: { name: "Team Wiki 2", type: "docs" } });
    const memory = join(app.dataDir, "projects", project.id, ".memory");
    mkdirSync(memory, { recursive: true });
    writeFileSync(join(memory, "overview.md"), "# Overview\n");
    await app.invoke("save_setting", { key: "knowledge_repo_url", value: repo.url });

    const outcome = await page.evaluate(async (id) => {
      const messages = [];
      const result = await window.__quenza.commandApi.publishMemoryToKb(id, (p) => messages.push(p.message));
      return { messages, result };
    }, project.id);
    assert.deepEqual(outcome.messages, [
      "Cloning knowledge repo before publish...",
      "Cloning knowledge repo (branch: main)...",
      "Copying memory files to KB folder `projects/team-wiki-2`...",
      "Committing and pushing to knowledge repo...",
      "Re-indexing knowledge repo...",
    ]);
    assert.equal(outcome.result.message, "Auto-published 1 file(s) to `projects/team-wiki-2` and pushed to origin/main.");
    assert.match(repo.log(), /quenza: publish knowledge for Team Wiki 2/);
  },
  { skip },
);
