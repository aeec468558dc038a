// The knowledge feed of a Git link from the page: a link whose repository
// name matches the open project needs no confirmation, so the page receives
// the feed's steps, the summary and done.
import assert from "node:assert/strict";
import { dirname } from "node:path";
import { e2eTest, makeBareRepo, seedDeviceStorage } from "../lib/index.js";
import { ADMIN } from "../lib/sessions.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

e2eTest(
  "a Git link fed from the page runs the feed and answers with its summary",
  async (_t, h) => {
    const repo = makeBareRepo({ files: { "README.md": "# Repo\n", "src/main.rs": "fn main() {}\n" } });
    // A chat message carries only http(s) links; git reads this one from the local bare repository.
    const app = await h.startApp({
      env: {
        GIT_CONFIG_COUNT: "1",
        GIT_CONFIG_KEY_0: `url.file://${dirname(repo.path)}/.insteadOf`,
        GIT_CONFIG_VALUE_0: "https://git.example/",
      },
    });
    const project = await app.invoke("add_project", { project: { name: "repo", type: "git_local", orgId: ADMIN.orgId } });
    await seedDeviceStorage(app, { "quenza-org-session-v1": ADMIN });
    const { page, consoleErrors } = await h.openPage(app.url);
    await page.waitForFunction(() => Boolean(window.__quenza?.commandApi), null, { timeout: 30000 });
    // The scope is chosen among the organisation's projects.
    await app.invoke("set_active_org", { orgId: ADMIN.orgId, segment: "smb", userId: ADMIN.userId, role: "admin" });
    const link = "https://git.example/repo.git";
    const seen = await page.evaluate(
      ({ link, projectId }) =>
        new Promise((resolve) => {
          const steps = [];
          const chunks = [];
          window.__quenza.commandApi.feedKnowledgeSource({
            conversationId: "e2e-feed",
            prompt: `feed ${link}`,
            projectId,
            onStep: (step) => steps.push(`${step.step} ${step.progress}/${step.total}`),
            onChunk: (chunk) => chunks.push(chunk),
            onProject: () => {},
            onDone: () => resolve({ steps, chunks }),
            onError: (error) => resolve({ steps, chunks, error }),
          });
        }),
      { link, projectId: project.id },
    );
    assert.equal(seen.error, undefined);
    assert.equal(seen.steps[0], "detect 1/5");
    assert.ok(seen.steps.includes("analyze 3/5"), seen.steps.join(", "));
    assert.equal(seen.steps.at(-1), "done 5/5");
    assert.equal(seen.chunks.length, 1);
    assert.ok(seen.chunks[0].startsWith(`## Knowledge feed complete\n\n- **Source:** \`git\` — ${link}\n- **Project:** repo\n`), seen.chunks[0]);
    assert.deepEqual(consoleErrors, []);
  },
  { skip, timeout: 300000 },
);
