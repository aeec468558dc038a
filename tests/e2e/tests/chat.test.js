// The sidebar, the chat view and the message rendering against the real app:
// projects and conversations from the back end, stored messages drawn in
// Chromium (code cards, repaired diagrams), and the composer's box.
import assert from "node:assert/strict";
import { e2eTest, readDeviceStorage, seedDeviceStorage, waitFor } from "../lib/index.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

const session = (fields) => ({
  orgId: "org-acme",
  orgName: "Acme",
  role: "admin",
  segment: "it",
  audience: "tech",
  userId: "user-a",
  userName: "Ada",
  userEmail: "ada@acme.test",
  branding: { productName: "Quenza", companyName: "Acme", assistantIntro: "I'm your AI teammate for Acme." },
  membersCanViewCompanyKb: false,
  ...fields,
});

// Projects and conversations made through the back end before the page opens.
async function seedWorkspace(app, s, projects) {
  await app.invoke("set_active_org", { orgId: s.orgId, segment: s.segment, userId: s.userId });
  const made = [];
  for (const p of projects) {
    made.push(await app.invoke("add_project", { project: { name: p.name, type: p.type, url: null, localPath: null, memoryPath: null, orgId: s.orgId } }));
  }
  await seedDeviceStorage(app, { "quenza-org-session-v1": s });
  return made;
}

const shortcuts = (page) => page.getByTestId("knowledge-shortcut").allTextContents();

e2eTest(
  "the sidebar lists projects with icons and status chips, collapses outside the wide mode and offers the workspace's shortcuts",
  async (t, h) => {
    const app = await h.startApp();
    const admin = session({});
    await seedWorkspace(app, admin, [
      { name: "Wiki page", type: "confluence" },
      { name: "Local notes", type: "local" },
      { name: "Payments repository", type: "git_remote" },
    ]);
    const view = await h.openPage(app.url, { width: 1000 });
    const { page } = view;
    await page.getByTestId("project-row").nth(2).waitFor();
    const rows = await page.getByTestId("project-row").evaluateAll((els) =>
      els.map((el) => [el.textContent, el.querySelector("[data-icon]").getAttribute("data-icon")]),
    );
    const statuses = await page.getByTestId("project-status").allTextContents();
    assert.equal(rows.length, 3);
    assert.deepEqual(rows.map((r) => r[1]).sort(), ["confluence", "folder", "git_remote"]);
    for (const s of statuses) assert.notEqual(s.trim(), "");
    t.diagnostic(`screenshot: ${await view.screenshot("sidebar-1000")}`);

    // 1000 px is the medium mode: choosing a project collapses the sidebar.
    await page.getByTestId("project-row").filter({ hasText: "Local notes" }).click();
    await page.waitForFunction(() => document.querySelector("[data-testid=sidebar]").dataset.open === "false");
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.getByTestId("sidebar-toggle").click();
    await page.getByTestId("project-row").filter({ hasText: "Wiki page" }).click();
    await page.waitForFunction(() =>
      document.querySelector("[data-testid=project-row][data-active=true]")?.textContent.startsWith("Wiki page"),
    );
    assert.equal(await page.getByTestId("sidebar").getAttribute("data-open"), "true");
    assert.deepEqual(await shortcuts(page), ["Memory", "Contexts", "Team", "Analyze", "Company Knowledge"]);
    await page.getByTestId("knowledge-shortcut").filter({ hasText: "Analyze" }).click();
    assert.equal(await page.getByTestId("knowledge-panel").getAttribute("data-open"), "true");

    const cases = [
      [session({ role: "member", membersCanViewCompanyKb: true }), ["Memory", "Topics", "Team", "Company Knowledge"]],
      [session({ orgId: "org-hill", role: "admin", segment: "school", audience: "business" }), ["Files", "Contexts", "Team"]],
    ];
    for (const [s, want] of cases) {
      await seedWorkspace(app, s, [{ name: `Project of ${s.orgId}`, type: "local" }]);
      await page.reload();
      await page.getByTestId("knowledge-shortcut").first().waitFor();
      assert.deepEqual(await shortcuts(page), want, `${s.segment} ${s.role}`);
    }
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip },
);

// The start-up ends by opening the company-knowledge conversation; a test
// picks its own project only after that, or the start-up would switch away.
const startupDone = (page) =>
  page.waitForFunction(() => Boolean(document.querySelector("[data-testid=chat-view]")?.dataset.conversationId));

e2eTest(
  "deleting the active conversation from its row shows the welcome view, and a reload no longer lists it",
  async (_t, h) => {
    const app = await h.startApp();
    const s = session({ segment: "personal", role: "member" });
    const [project] = await seedWorkspace(app, s, [{ name: "Notes", type: "local" }]);
    const keep = await app.invoke("create_conversation", { projectId: project.id, title: "Keep me" });
    const gone = await app.invoke("create_conversation", { projectId: project.id, title: "Delete me" });
    const view = await h.openPage(app.url);
    const { page } = view;
    const pickNotes = async () => {
      await startupDone(page);
      await page.getByTestId("project-row").filter({ hasText: "Notes" }).click();
    };
    await pickNotes();
    const row = page.locator(`[data-testid=conversation-row][data-conversation-id="${gone.id}"]`);
    await row.click();
    await page.locator(`[data-testid=chat-view][data-conversation-id="${gone.id}"]`).waitFor();
    await row.hover();
    await row.getByTitle("Delete conversation").click();
    await page.getByTestId("welcome-view").waitFor();
    await row.waitFor({ state: "detached" });
    // The reload reopens where the user was: the project's welcome view.
    await waitFor(
      async () => {
        const places = JSON.parse((await readDeviceStorage(app))["quenza-last-place-v1"] ?? "{}");
        const place = places[s.orgId];
        return place?.projectId === project.id && place.conversationId === null;
      },
      { what: "the welcome view of Notes stored as the place" },
    );
    await page.reload();
    await page.getByTestId("welcome-view").waitFor();
    await page.locator("[data-testid=project-row][data-active=true]").filter({ hasText: "Notes" }).waitFor();
    await page.locator(`[data-testid=conversation-row][data-conversation-id="${keep.id}"]`).waitFor();
    assert.equal(await row.count(), 0);
    const listed = await app.invoke("list_conversations", { projectId: project.id });
    assert.deepEqual(listed.map((c) => c.id), [keep.id]);
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip },
);

const fence = (lang, body) => "```" + lang + "\n" + body + "\n```";
// Parentheses inside an unquoted square label break the parser; the repair
// quotes them (and turns the dotted names into ids).
const NEEDS_REPAIR = "flowchart TD\n  api.gateway[GET /v1/items (list)] --> svc.orders\n  svc.orders --> end";
const BROKEN = "flowchart TD\n  A --> (((";

async function storedConversation(app, s, messages) {
  const [project] = await seedWorkspace(app, s, [{ name: "Docs", type: "local" }]);
  const conversation = await app.invoke("create_conversation", { projectId: project.id, title: "Diagrams" });
  let time = Date.parse("2026-01-01T10:00:00.000Z");
  for (const [role, content] of messages) {
    time += 1000;
    await app.invoke("save_message", {
      message: { id: crypto.randomUUID(), conversationId: conversation.id, role, content, createdAt: new Date(time).toISOString() },
    });
  }
  return conversation;
}

async function openConversation(h, app, conversation) {
  const view = await h.openPage(app.url);
  await startupDone(view.page);
  await view.page.getByTestId("project-row").filter({ hasText: "Docs" }).click();
  await view.page.locator(`[data-testid=conversation-row][data-conversation-id="${conversation.id}"]`).click();
  await view.page.locator(`[data-testid=chat-view][data-conversation-id="${conversation.id}"]`).waitFor();
  return view;
}

e2eTest(
  "stored answers draw a diagram that needs the repair, the error view of a broken one, and 20 code cards with 3 diagrams",
  async (t, h) => {
    const app = await h.startApp();
    const s = session({ segment: "personal", role: "member" });
    const blocks = Array.from({ length: 20 }, (_, i) => fence(["ts", "python", "sh", "json", "sql"][i % 5], `line ${i}\nvalue = ${i}`));
    const diagrams = [
      fence("mermaid", "flowchart LR\n  A[Start] --> B[Finish]"),
      fence("mermaid", "sequenceDiagram\n  participant web.app\n  web.app->>billing.api: charge"),
      fence("mermaid", "graph TD\n  x --> y"),
    ];
    const conversation = await storedConversation(app, s, [
      ["user", "Draw the call map"],
      ["assistant", `Here it is:\n\n${fence("mermaid", NEEDS_REPAIR)}`],
      ["user", "And this one?"],
      ["assistant", `Broken:\n\n${fence("mermaid", BROKEN)}`],
      ["user", "Show everything"],
      ["assistant", [...blocks, ...diagrams].join("\n\n")],
    ]);
    const view = await openConversation(h, app, conversation);
    const { page } = view;
    const cards = page.getByTestId("diagram-card");
    await page.waitForFunction(() => document.querySelectorAll("[data-testid=diagram-card]").length === 5);
    await page.waitForFunction(
      () =>
        [...document.querySelectorAll("[data-testid=diagram-card]")].every(
          (c) => c.querySelector("[data-testid=diagram-drawing] svg") || c.querySelector("[data-testid=diagram-error]"),
        ),
      null,
      { timeout: 30000 },
    );
    const repaired = cards.nth(0);
    assert.equal(await repaired.locator("[data-testid=diagram-drawing] svg").count(), 1);
    await repaired.getByText("Source").click();
    await repaired.getByText("Rendered with auto-fixed node IDs for Mermaid compatibility.").waitFor();
    assert.match(await repaired.locator("pre").textContent(), /api\.gateway\[GET \/v1\/items \(list\)\]/);

    const broken = cards.nth(1);
    await broken.getByText("Could not render diagram — showing source.").waitFor();
    assert.notEqual((await broken.getByTestId("diagram-error-message").textContent()).trim(), "");
    for (let i = 2; i < 5; i++) assert.equal(await cards.nth(i).locator("[data-testid=diagram-drawing] svg").count(), 1, `diagram ${i}`);
    assert.equal(await page.getByTestId("code-card").count(), 20);
    // No renderer leftovers outside the cards.
    assert.equal(await page.locator("body > [id^=dquenza-mermaid-], body > [id^=quenza-mermaid-]").count(), 0);
    t.diagnostic(`screenshot: ${await view.screenshot("chat-diagrams")}`);
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip },
);

e2eTest(
  "the composer grows to 200 px, adds a line on Shift+Enter, and the model picker opens upwards inside the window",
  async (_t, h) => {
    const app = await h.startApp();
    const s = session({ segment: "personal", role: "member" });
    const conversation = await storedConversation(app, s, []);
    const view = await openConversation(h, app, conversation);
    const { page } = view;
    const box = page.getByTestId("composer-input");
    const oneLine = await box.evaluate((el) => el.getBoundingClientRect().height);
    await box.click();
    await page.keyboard.type("first");
    await page.keyboard.press("Shift+Enter");
    await page.keyboard.type("second");
    assert.equal(await box.inputValue(), "first\nsecond");
    assert.ok((await box.evaluate((el) => el.getBoundingClientRect().height)) > oneLine);
    await box.fill(Array.from({ length: 30 }, (_, i) => `line ${i}`).join("\n"));
    await waitFor(async () => (await box.evaluate((el) => el.getBoundingClientRect().height)) === 200, { what: "200 px box" });
    assert.equal(await box.evaluate((el) => getComputedStyle(el).overflowY), "auto");
    assert.ok(await box.evaluate((el) => el.scrollHeight > el.clientHeight));

    await page.getByTestId("model-mode-button").click();
    const panel = page.getByTestId("model-mode-panel");
    await panel.waitFor();
    const [button, rect] = await Promise.all([
      page.getByTestId("model-mode-button").boundingBox(),
      panel.boundingBox(),
    ]);
    assert.ok(rect.y + rect.height <= button.y, "the panel opens above its button");
    assert.ok(rect.y >= 0 && rect.x >= 0 && rect.x + rect.width <= 1440, "the panel lies inside the window");
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip },
);
