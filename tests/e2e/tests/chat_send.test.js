// One chat turn from the page to the saved answer against the real back end:
// the command client's callbacks, a typed question answered by the fake
// OpenAI, its failure and time-out, the agentic work bar, the list that
// stays where the reader scrolled while chunks arrive, and the sources an
// answer keeps and opens.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { advanceClock, e2eTest, FAKE_ANSWER, installClock, makeFakeTools, REPO_ROOT, seedDeviceStorage, tempDir, waitFor } from "../lib/index.js";
import { chatWorkspace, holdCompletions, openaiChatWorkspace, openChat, PERSONAL, sendTyped } from "../lib/chat.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

// Longer than a title may be: the title is cut from it.
const QUESTION = "How does the nightly deploy of the billing service pick its release branch?";

const roles = (page) => page.getByTestId("message").evaluateAll((els) => els.map((el) => el.dataset.role));
const stored = (app, conversation) => app.invoke("list_messages", { conversationId: conversation.id });

// Listens in the page for the back end's last event of a turn, so a test can
// check what stayed unsaved after it; resolves with a function that waits for
// that event's name.
async function watchTurnEnd(page, conversationId) {
  await page.evaluate(async (id) => {
    let seen;
    window.__turnEnd = new Promise((resolve) => (seen = resolve));
    const names = [`claude-done-${id}`, `claude-error-${id}`];
    await Promise.all(names.map((name) => window.__quenza.subscribe(name, () => seen(name))));
  }, conversationId);
  return () => page.evaluate(() => window.__turnEnd);
}

e2eTest(
  "chatWithClaude with every callback receives the citations, the task step, the model, both chunks and done, in order",
  async (_t, h) => {
    const home = tempDir("home");
    const tools = makeFakeTools({ tools: ["claude"], dir: join(home, "bin") });
    tools.setReply("claude", "The nightly deploy starts at 02:00 UTC.\nIt takes the release branch.\n");
    const { app, project, conversation } = await chatWorkspace(h, { app: { home, tools } });
    // Inside the temporary home, which the harness removes.
    const note = join(home, "deploys.md");
    writeFileSync(note, "# Nightly deploy\n\nThe nightly deploy runs at 02:00 UTC from the release branch.\n");
    await app.invoke("import_knowledge_files", { projectId: project.id, sourcePaths: [note], onDuplicate: "keepBoth" });
    const view = await h.openPage(app.url);
    const { page } = view;
    await page.waitForFunction(() => Boolean(window.__quenza?.commandApi));

    const seen = await page.evaluate(
      ({ projectId, conversationId }) =>
        new Promise((resolve) => {
          const events = [];
          let resolved = null;
          const end = (kind) => (payload) => {
            events.push([kind, payload]);
            resolve({ events, resolved });
          };
          window.__quenza.commandApi
            .chatWithClaude({
              projectId,
              conversationId,
              prompt: "When does the nightly deploy run?",
              onChunk: (chunk) => events.push(["chunk", chunk]),
              onDone: end("done"),
              onError: end("error"),
              onCacheHit: (hit) => events.push(["cache-hit", hit]),
              onCitations: (citations) => events.push(["citations", citations]),
              planningMode: false,
              onStep: (step) => events.push(["step", step]),
              voiceMode: false,
              recentTurns: [],
              onModel: (model) => events.push(["model", model]),
            })
            .then(() => (resolved = events.length));
        }),
      { projectId: project.id, conversationId: conversation.id },
    );
    assert.deepEqual(
      seen.events.map(([kind]) => kind),
      ["citations", "step", "model", "chunk", "chunk", "done"],
    );
    const [[, citations], [, step], [, model], [, first], [, second]] = seen.events;
    assert.deepEqual(Object.keys(citations[0]), ["source", "sourcePath", "heading", "score", "startLine", "endLine"]);
    assert.equal(citations[0].sourcePath, "deploys.md");
    assert.deepEqual(step, { step: "task", message: "Task: faq — shaping answer format", progress: 1, total: 2 });
    assert.equal(typeof model.label, "string");
    assert.deepEqual([first, second].map((c) => c.trim()), ["The nightly deploy starts at 02:00 UTC.", "It takes the release branch."]);
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip, timeout: 120000 },
);

e2eTest(
  "a 20 MB answer in one line reaches the page cut at 2 MiB with its notice, in pieces, and so does its replay from the cache",
  async (_t, h) => {
    const home = tempDir("home");
    const tools = makeFakeTools({ tools: ["claude"], dir: join(home, "bin") });
    tools.setReply("claude", `${"x".repeat(20_000_000)}\n`);
    const { app, project, conversation } = await chatWorkspace(h, { app: { home, tools } });
    const view = await h.openPage(app.url);
    const { page } = view;
    await page.waitForFunction(() => Boolean(window.__quenza?.commandApi));
    const ask = () =>
      page.evaluate(
        ({ projectId, conversationId }) =>
          new Promise((resolve) => {
            const sizes = [];
            let text = "";
            let hit = null;
            window.__quenza.commandApi.chatWithClaude({
              projectId,
              conversationId,
              prompt: "When does the nightly deploy run?",
              onChunk: (chunk) => {
                sizes.push(chunk.length);
                text += chunk;
              },
              onDone: () => resolve({ sizes, length: text.length, xs: /^x+$/.test(text.slice(0, 2 * 1024 * 1024)), tail: text.slice(-100), hit }),
              onError: (error) => resolve({ error }),
              onCacheHit: (cached) => (hit = cached.message),
            });
          }),
        { projectId: project.id, conversationId: conversation.id },
      );
    const notice = "\n\n*The answer was cut here: it passed the 2 MiB one answer may keep.*";
    for (const round of ["fresh", "cached"]) {
      const got = await ask();
      assert.equal(got.error, undefined, `${round}: ${got.error}`);
      assert.equal(got.length, 2 * 1024 * 1024 + notice.length, round);
      assert.ok(got.xs && got.tail.endsWith(notice), round);
      assert.ok(got.sizes.length >= 5 && got.sizes.every((n) => n <= 512 * 1024), `${round}: ${got.sizes}`);
      assert.equal(Boolean(got.hit), round === "cached", round);
    }
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip, timeout: 300000 },
);

e2eTest(
  "a typed question streams into an answer saved as GPT-4o Mini; after a reload the question comes first and the title is cut",
  async (_t, h) => {
    const { app, project, conversation } = await openaiChatWorkspace(h);
    const view = await openChat(h, app, conversation);
    const { page } = view;
    await sendTyped(page, QUESTION);
    const answer = page.locator("[data-testid=message][data-role=assistant]");
    await answer.filter({ hasText: FAKE_ANSWER }).waitFor();
    await page.locator("[data-testid=message][data-role=assistant][data-streaming=false]").waitFor();
    await waitFor(async () => (await stored(app, conversation)).length === 2, { what: "the saved answer" });
    const saved = await stored(app, conversation);
    assert.deepEqual(
      saved.map((m) => [m.role, m.content]),
      [["user", QUESTION], ["assistant", FAKE_ANSWER]],
    );
    assert.equal(saved[1].modelLabel, "GPT-4o Mini");
    assert.ok(saved[0].createdAt < saved[1].createdAt, `${saved[0].createdAt} < ${saved[1].createdAt}`);
    const [listed] = await app.invoke("list_conversations", { projectId: project.id });
    assert.notEqual(listed.title, "New conversation");
    assert.ok([...listed.title].length <= 48, listed.title);

    await page.reload();
    await openChat(h, app, conversation, view);
    await answer.filter({ hasText: FAKE_ANSWER }).waitFor();
    assert.deepEqual(await roles(page), ["user", "assistant"]);
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip, timeout: 120000 },
);

e2eTest(
  "a failing completion shows the error sentence and saves nothing; a reload shows only the question",
  async (_t, h) => {
    const { app, conversation } = await openaiChatWorkspace(h);
    h.fakeSets[0].openai.route("POST", "/v1/chat/completions", { status: 500, json: { error: { message: "upstream exploded" } } });
    const view = await openChat(h, app, conversation);
    const { page } = view;
    const ended = await watchTurnEnd(page, conversation.id);
    await sendTyped(page, QUESTION);
    assert.equal(await ended(), `claude-error-${conversation.id}`);
    const answer = page.locator("[data-testid=message][data-role=assistant][data-streaming=false]");
    await answer.waitFor();
    const text = (await answer.getByTestId("message-content").textContent()).trim();
    assert.ok(text.startsWith("Sorry, I hit an error: "), text);
    assert.ok(text.includes("upstream exploded"), text);
    assert.equal(await page.getByTestId("composer-input").isDisabled(), false);

    await page.reload();
    await openChat(h, app, conversation, view);
    await page.getByTestId("message").first().waitFor();
    assert.deepEqual(await roles(page), ["user"]);
    assert.deepEqual(
      (await stored(app, conversation)).map((m) => m.role),
      ["user"],
    );
    // The failure is the page's own console line.
    assert.ok(view.consoleErrors.every((e) => e.includes("Chat turn failed:")), view.consoleErrors.join("\n"));
  },
  { skip, timeout: 120000 },
);

e2eTest(
  "an answer held past 180 s times out: the notice shows, the composer is free again and nothing is saved",
  async (_t, h) => {
    const { app, conversation } = await openaiChatWorkspace(h);
    const fakes = h.fakeSets[0];
    const release = holdCompletions(fakes, FAKE_ANSWER);
    const view = await h.openPage(app.url);
    const { page } = view;
    await installClock(page, Date.now());
    await page.reload();
    await openChat(h, app, conversation, view);
    await sendTyped(page, QUESTION);
    await waitFor(() => fakes.openai.received("/v1/chat/completions").length === 1, { what: "the held request" });
    assert.equal(await page.getByTestId("composer-input").isDisabled(), true);
    await advanceClock(page, 180_000);
    await page.getByTestId("turn-failure").getByText("AI response timed out.").waitFor();
    await page.locator("[data-testid=message][data-role=assistant][data-streaming=false]").waitFor();
    assert.equal(await page.getByTestId("composer-input").isDisabled(), false);

    // The late answer reaches no handler and no message.
    const ended = await watchTurnEnd(page, conversation.id);
    release();
    assert.equal(await ended(), `claude-done-${conversation.id}`);
    assert.deepEqual(
      (await stored(app, conversation)).map((m) => m.role),
      ["user"],
    );
    assert.equal(await page.getByText(FAKE_ANSWER).count(), 0);
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip, timeout: 120000 },
);

e2eTest(
  "agentic and planning on: the work bar reads Agentic Mode / Agent is working... until the answer is done",
  async (_t, h) => {
    const { app, conversation } = await openaiChatWorkspace(h, { agentic_mode: "true", planning_mode: "true" });
    const release = holdCompletions(h.fakeSets[0], FAKE_ANSWER);
    const view = await openChat(h, app, conversation);
    const { page } = view;
    await sendTyped(page, QUESTION);
    const bar = page.getByTestId("work-bar");
    await bar.waitFor();
    assert.equal(await bar.getByTestId("work-bar-label").textContent(), "Agentic Mode");
    assert.equal(await bar.getByTestId("work-bar-message").textContent(), "Agent is working...");
    assert.equal(await page.getByTestId("composer-input").isDisabled(), true);
    await waitFor(() => h.fakeSets[0].openai.received("/v1/chat/completions").length === 1, { what: "the held request" });
    // Still there while the answer is held.
    assert.equal(await bar.getByTestId("work-bar-message").textContent(), "Agent is working...");
    const body = h.fakeSets[0].openai.received("/v1/chat/completions")[0].json;
    assert.equal(body.model, "gpt-4o-mini");

    release();
    await page.locator("[data-testid=message][data-role=assistant]").filter({ hasText: FAKE_ANSWER }).waitFor();
    await bar.waitFor({ state: "detached" });
    await waitFor(async () => (await stored(app, conversation)).length === 2, { what: "the saved answer" });
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip, timeout: 120000 },
);

e2eTest(
  "chunks arriving while the reader scrolled up leave the list where it is; a new message returns it to the end",
  async (_t, h) => {
    const { app, conversation } = await openaiChatWorkspace(h);
    const release = holdCompletions(h.fakeSets[0], FAKE_ANSWER);
    const view = await openChat(h, app, conversation);
    const { page } = view;
    await sendTyped(page, QUESTION);
    await waitFor(() => h.fakeSets[0].openai.received("/v1/chat/completions").length === 1, { what: "the held request" });
    const chunk = `claude-chunk-${conversation.id}`;
    const lines = Array.from({ length: 60 }, (_, i) => `Paragraph ${i} of the streamed answer.\n\n`).join("");
    await app.invoke("plugin:event|emit", { event: chunk, payload: lines });
    const content = page.locator("[data-testid=message][data-role=assistant] [data-testid=message-content]");
    await content.getByText("Paragraph 59 of the streamed answer.").waitFor();

    const list = page.getByTestId("message-list");
    const distance = () => list.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    await waitFor(async () => (await distance()) < 2, { what: "the list at its end" });
    const top = await list.evaluate((el) => {
      el.scrollTop = el.scrollHeight - el.clientHeight - 400;
      return el.scrollTop;
    });
    // The scroll event is handled before the next chunk arrives.
    await list.evaluate((el) => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    await app.invoke("plugin:event|emit", { event: chunk, payload: "One more paragraph after scrolling.\n\n" });
    await content.getByText("One more paragraph after scrolling.").waitFor();
    assert.equal(await list.evaluate((el) => el.scrollTop), top);
    assert.ok((await distance()) > 96);

    release();
    await page.locator("[data-testid=message][data-role=assistant][data-streaming=false]").waitFor();
    await waitFor(async () => (await stored(app, conversation)).length === 2, { what: "the saved answer" });
    await sendTyped(page, "And the hotfix branch?");
    await waitFor(async () => (await roles(page)).length === 4, { what: "the new question" });
    await waitFor(async () => (await distance()) < 2, { what: "the list back at its end" });
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip, timeout: 120000 },
);

e2eTest(
  "an answer keeps its sources across a restart and on a cache hit; its chip, reached by keyboard, opens the file at the cited text",
  async (t, h) => {
    const home = tempDir("home");
    const claudeOnly = () => makeFakeTools({ tools: ["claude"], dir: join(home, "bin") });
    const reply = "The nightly deploy starts at 02:00 UTC from the release branch.\n";
    const first = await chatWorkspace(h, { app: { home, tools: claudeOnly() } });
    first.app.tools.setReply("claude", reply);
    const { project, conversation } = first;
    // The cited section lies far below the top of the note.
    const plants = Array.from({ length: 150 }, (_, i) => `Plant care note ${i}: water the ferns on Mondays.`).join("\n");
    const note = join(home, "handbook.md");
    writeFileSync(note, `# Office handbook\n\n${plants}\n\n## Nightly deploy\n\nThe nightly deploy runs at 02:00 UTC from the release branch.\n`);
    await first.app.invoke("import_knowledge_files", { projectId: project.id, sourcePaths: [note], onDuplicate: "keepBoth" });
    const question = "When does the nightly deploy run?";
    const assistant = (page) => page.locator("[data-testid=message][data-role=assistant][data-streaming=false]");
    const sourceCounts = (page) => assistant(page).getByTestId("sources-count").allTextContents();

    let view = await openChat(h, first.app, conversation);
    await sendTyped(view.page, question);
    await assistant(view.page).filter({ hasText: "starts at 02:00 UTC" }).waitFor();
    assert.deepEqual(await sourceCounts(view.page), ["1"]);
    await waitFor(async () => (await stored(first.app, conversation)).length === 2, { what: "the saved answer" });
    // Every chunk of the fresh import is cited, the cited section first; the
    // chip is the file's, at that first heading.
    const saved = await stored(first.app, conversation);
    assert.deepEqual([saved[1].citations[0].source, saved[1].citations[0].sourcePath, saved[1].citations[0].heading], [
      "memory",
      "handbook.md",
      "Nightly deploy",
    ]);
    assert.ok(saved[1].citations.every((c) => c.sourcePath === "handbook.md"));
    // The cited chunk's lines are kept with it: the sentence, far down the file.
    const { startLine, endLine } = saved[1].citations[0];
    assert.ok(startLine > 150 && endLine === startLine, JSON.stringify(saved[1].citations[0]));
    assert.deepEqual(view.consoleErrors, []);
    await view.close();
    await first.app.stop();

    // A new launch on the same data directory: the answer still has its source.
    const tools = claudeOnly();
    const app = await h.startApp({ home, tools });
    view = await openChat(h, app, conversation);
    const { page } = view;
    await assistant(page).first().waitFor();
    assert.deepEqual(await sourceCounts(page), ["1"]);

    // The same question again: served from the Q&A cache, with the same source.
    await sendTyped(page, question);
    await page.getByTestId("cache-notice").getByText("Answer served from Q&A cache (exact match).").waitFor();
    await waitFor(async () => (await assistant(page).count()) === 2, { what: "the cached answer" });
    assert.deepEqual(await sourceCounts(page), ["1", "1"]);
    await waitFor(async () => (await stored(app, conversation)).length === 4, { what: "the saved cached answer" });
    const again = await stored(app, conversation);
    assert.equal(again[3].modelLabel, "Cached answer");
    assert.deepEqual(again[3].citations, saved[1].citations);
    assert.equal(readFileSync(tools.callsFile("claude"), "utf8").split("\n").filter((l) => l.startsWith("-p")).length, 1);

    // Tab to the cached answer's Sources, open them and the chip by keyboard.
    const cached = assistant(page).nth(1);
    const toggle = cached.getByRole("button", { name: /Sources/ });
    await toggle.focus();
    await page.keyboard.press("Enter");
    const chip = cached.getByRole("button", { name: "Nightly deploy · handbook.md" });
    await chip.waitFor();
    await page.keyboard.press("Tab");
    assert.equal(await chip.evaluate((el) => el === document.activeElement), true);
    await page.keyboard.press("Enter");

    const panel = page.getByTestId("knowledge-panel-content");
    const mark = panel.getByTestId("file-view-cited");
    await mark.waitFor();
    assert.equal(await mark.textContent(), "The nightly deploy runs at 02:00 UTC from the release branch.");
    assert.equal(await mark.getAttribute("data-cited"), "lines");
    assert.equal(await panel.getByTestId("file-view-title").textContent(), "handbook");
    // Scrolled to the cited text: it is within its scrolling box, which left the top.
    await waitFor(
      () =>
        mark.evaluate((el) => {
          let box = el.parentElement;
          while (box && box.scrollHeight <= box.clientHeight) box = box.parentElement;
          if (!box) return false;
          const r = el.getBoundingClientRect();
          const b = box.getBoundingClientRect();
          return box.scrollTop > 0 && r.top >= b.top && r.bottom <= b.bottom;
        }),
      { what: "the cited text in view" },
    );
    t.diagnostic(`screenshot: ${await view.screenshot("cited-text")}`);
    await panel.getByLabel("Back to file list").click();
    await panel.getByTestId("memory-tab").waitFor();

    // The notice is the cached answer's: a new, empty chat shows none.
    assert.equal(await page.getByTestId("cache-notice").count(), 1);
    await page.getByTestId("new-chat").click();
    await waitFor(async () => (await page.getByTestId("chat-view").getAttribute("data-conversation-id")) !== conversation.id, {
      what: "the new chat",
    });
    assert.equal(await page.getByTestId("cache-notice").count(), 0);
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip, timeout: 180000 },
);

e2eTest(
  "a code source's chip shows the cited lines of the file, numbered as they stand in it",
  async (_t, h) => {
    const home = tempDir("home");
    const tools = makeFakeTools({ tools: ["claude"], dir: join(home, "bin") });
    tools.setReply("claude", "mul returns a times b.\n");
    const app = await h.startApp({ home, tools });
    await app.invoke("set_active_org", { orgId: PERSONAL.orgId, segment: PERSONAL.segment, userId: PERSONAL.userId });
    const repo = join(tempDir("repo"), "calc");
    mkdirSync(repo, { recursive: true });
    writeFileSync(
      join(repo, "calc.py"),
      'import math\n\n\ndef add(a, b):\n    return a + b\n\n\ndef mul(a, b):\n    """Multiply a by b."""\n    return a * b\n',
    );
    const project = await app.invoke("add_project", {
      project: { name: "Calc", type: "git_local", url: null, localPath: repo, memoryPath: null, orgId: PERSONAL.orgId },
    });
    const conversation = await app.invoke("create_conversation", { projectId: project.id, title: "New conversation" });
    await app.invoke("reindex_rag", { projectId: project.id });
    await seedDeviceStorage(app, { "quenza-org-session-v1": PERSONAL });
    const view = await h.openPage(app.url);
    const { page } = view;
    // Once the start-up has opened its own conversation.
    await page.waitForFunction(() => Boolean(document.querySelector("[data-testid=chat-view]")?.dataset.conversationId));
    await page.getByTestId("project-row").filter({ hasText: "Calc" }).click();
    await page.locator(`[data-testid=conversation-row][data-conversation-id="${conversation.id}"]`).click();
    await page.locator(`[data-testid=chat-view][data-conversation-id="${conversation.id}"]`).waitFor();

    await sendTyped(page, "How does mul multiply a by b in calc.py?");
    const answer = page.locator("[data-testid=message][data-role=assistant][data-streaming=false]").filter({ hasText: "mul returns" });
    await answer.waitFor();
    await answer.getByRole("button", { name: /Sources/ }).click();
    await answer.getByRole("button", { name: /def mul\(a, b\):.* · calc\.py$/ }).click();
    const panel = page.getByTestId("knowledge-panel-content");
    await panel.locator("[data-testid=cited-excerpt][data-source=code]").waitFor();
    assert.equal(await panel.getByTestId("cited-lines-range").textContent(), "Lines 8\u201310");
    const lines = await panel.getByTestId("cited-lines").locator("code").allTextContents();
    assert.deepEqual(lines, ["def mul(a, b):", '    """Multiply a by b."""', "    return a * b"]);
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip, timeout: 120000 },
);

e2eTest(
  "a PDF's chip opens its imported text marked at the cited passage, not at the top",
  async (_t, h) => {
    const home = tempDir("home");
    const tools = makeFakeTools({ tools: ["claude"], dir: join(home, "bin") });
    const { app, project, conversation } = await chatWorkspace(h, { app: { home, tools } });
    tools.setReply("claude", "Bicycles go in the shed by the side gate.\n");
    const manual = join(REPO_ROOT, "tests", "fixtures", "documents", "operations-manual.pdf");
    await app.invoke("import_knowledge_files", { projectId: project.id, sourcePaths: [manual], onDuplicate: "keepBoth" });
    const view = await openChat(h, app, conversation);
    const { page } = view;
    await sendTyped(page, "Where are bicycles kept, and how often does the shed code change?");
    const answer = page.locator("[data-testid=message][data-role=assistant][data-streaming=false]").filter({ hasText: "side gate" });
    await answer.waitFor();
    await answer.getByRole("button", { name: /Sources/ }).click();
    await answer.getByRole("button", { name: /operations-manual/ }).first().click();
    const panel = page.getByTestId("knowledge-panel-content");
    const mark = panel.getByTestId("file-view-cited");
    await mark.waitFor();
    assert.equal(await mark.getAttribute("data-cited"), "lines");
    assert.match(await mark.textContent(), /Bicycles are kept/);
    const before = await panel.getByTestId("file-view-text").evaluate((el, marked) => el.textContent.indexOf(marked), await mark.textContent());
    assert.ok(before > 0, "the cited passage lies below the top of the file");
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip, timeout: 120000 },
);
