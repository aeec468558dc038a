// Team knowledge from team chat: a decision said in a channel reaches the
// back end (memory file, topic) and the company knowledge repository (a team
// note) through the page's import; a confidential room teaches nothing.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { controlPlaneCall, e2eTest, makeBareRepo, seedDeviceStorage, waitFor } from "../lib/index.js";
import { teamSessionOf } from "../lib/sessions.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

async function openTeam(h, cp, account, name, email) {
  const app = await h.startApp();
  await seedDeviceStorage(app, {
    "quenza-cp-url": cp.url,
    "quenza-cp-token-v1": account.token,
    "quenza-org-session-v1": teamSessionOf(account, name, email),
  });
  const view = await h.openPage(app.url);
  const { page } = view;
  await page.waitForFunction(() => Boolean(document.querySelector("[data-testid=chat-view]")?.dataset.conversationId));
  await page.getByTestId("knowledge-toggle").waitFor();
  if ((await page.getByTestId("knowledge-panel").getAttribute("data-open")) !== "true") await page.getByTestId("knowledge-toggle").click();
  await page.locator("[data-tab-id=team]").click();
  await page.getByTestId("team-home").waitFor();
  return { app, view, page };
}

const noteFiles = (repo) =>
  execFileSync("git", ["--git-dir", repo.path, "log", "--name-only", "--format=", repo.branch], { encoding: "utf8" })
    .split("\n")
    .filter((line) => line.startsWith("team-notes/"));

const teamItems = (app) =>
  app.invoke("plugin:sql|select", {
    db: "sqlite:quenza.db",
    query: "SELECT title, source_path AS path FROM artifacts WHERE kind = 'chat_summary' ORDER BY created_at",
    values: [],
  });

e2eTest(
  "a decision in a channel becomes a memory file, a topic and one team note; a confidential room teaches nothing",
  async (_t, h) => {
    const cp = await h.startControlPlane({ testMode: true });
    const a = await controlPlaneCall(cp, "POST", "/auth/signup", { email: "ann@acme.test", password: "pass-word-1", displayName: "Ann", segment: "smb", orgName: "Acme" });
    await controlPlaneCall(cp, "POST", "/auth/signup", { email: "bob@acme.test", password: "pass-word-2", displayName: "Bob", segment: "personal", orgName: "Bob" });
    const b = await controlPlaneCall(cp, "POST", "/__test/join", { email: "bob@acme.test", orgId: a.org.id, role: "member" });
    await controlPlaneCall(cp, "POST", "/collab/rooms", { name: "Launch", kind: "channel" }, a.token);
    const repo = makeBareRepo();

    const ann = await openTeam(h, cp, a, "Ann", "ann@acme.test");
    const bob = await openTeam(h, cp, b, "Bob", "bob@acme.test");
    // Set after the start-up, whose own repository sync would clone it first.
    await ann.app.invoke("save_setting", { key: "knowledge_repo_url", value: repo.url });

    await ann.page.getByTestId("channel-row").filter({ hasText: "Launch" }).click();
    await ann.page.getByTestId("team-room").waitFor();
    await ann.page.getByTestId("team-composer").fill("We decided to ship on Friday #release");
    await ann.page.getByTestId("team-send").click();
    await ann.page.getByTestId("learned-line").filter({ hasText: "Learned 1 insight from team chat" }).waitFor({ timeout: 20000 });

    const items = await teamItems(ann.app);
    assert.deepEqual(items.map((i) => i.title), ["We decided to ship on Friday #release"]);
    const file = readFileSync(items[0].path, "utf8");
    assert.ok(file.includes("\n> Team collab \u00b7 decision \u00b7 confidence 70%\n"), file);
    const topics = await ann.app.invoke("list_contexts", {});
    assert.ok(topics.some((t) => t.name === "release"), JSON.stringify(topics.map((t) => t.name)));
    await waitFor(() => (noteFiles(repo).length === 1 ? true : null), { what: "the team note in the repository" });
    assert.match(noteFiles(repo)[0], /^team-notes\/decisions\/[^/]+\.md$/);
    assert.deepEqual((await controlPlaneCall(cp, "GET", "/collab/sync", undefined, a.token)).promotions, []);

    // Bob's refresh in the channel imports the extract but publishes nothing.
    await cp.clearRequests();
    await bob.page.getByTestId("channel-row").filter({ hasText: "Launch" }).click();
    await bob.page.getByTestId("team-room").waitFor();
    await bob.page.getByTestId("team-room").getByRole("button", { name: "Refresh" }).click();
    await waitFor(async () => ((await teamItems(bob.app)).length === 1 ? true : null), { what: "Bob's projection" });
    assert.equal((await cp.requests()).filter((r) => r.path.endsWith("/ack")).length, 0);

    // A confidential direct room: nothing reaches the service's knowledge.
    await ann.page.getByRole("button", { name: "Back" }).click();
    await ann.page.getByTestId("team-peer").filter({ hasText: "Bob" }).click();
    await ann.page.getByTestId("team-room").waitFor();
    await ann.page.getByTestId("just-us").click();
    await ann.page.getByTestId("room-subtitle").filter({ hasText: "Just between you two" }).waitFor();
    await ann.page.getByTestId("team-composer").fill("We decided to cut prices #secret");
    await ann.page.getByTestId("team-send").click();
    await ann.page.getByTestId("team-message").filter({ hasText: "cut prices" }).waitFor();
    await controlPlaneCall(cp, "POST", "/collab/jobs/process", undefined, a.token);
    const after = await controlPlaneCall(cp, "GET", "/collab/sync", undefined, a.token);
    assert.deepEqual(after.extracts.map((x) => x.title), ["We decided to ship on Friday #release"]);
    assert.deepEqual(after.promotions, []);
    assert.ok(!after.contexts.some((c) => c.name === "secret"));
    // Ann's next import, from the channel, brings nothing of it either: the
    // learned line goes as nothing new was learned.
    await ann.page.getByRole("button", { name: "Back" }).click();
    await ann.page.getByTestId("channel-row").filter({ hasText: "Launch" }).click();
    await ann.page.getByTestId("team-room").getByRole("button", { name: "Refresh" }).click();
    await ann.page.getByTestId("learned-line").waitFor({ state: "detached", timeout: 20000 });
    assert.equal((await teamItems(ann.app)).length, 1);
    assert.ok(!(await ann.app.invoke("list_contexts", {})).some((t) => t.name === "secret"));
    assert.equal(noteFiles(repo).length, 1);
    assert.deepEqual(ann.view.consoleErrors, []);
    assert.deepEqual(bob.view.consoleErrors, []);
  },
  // Two apps and the control-plane service.
  { skip, timeout: 180000 },
);
