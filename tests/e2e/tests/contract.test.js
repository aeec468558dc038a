// Every read-only command, called from the page through the command client
// against an empty database, resolves or rejects with a text: never with a
// failure of the bridge itself.
import assert from "node:assert/strict";
import { e2eTest } from "../lib/index.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set";

// method and positional arguments; ids name nothing that exists.
const READ_ONLY = [
  ["getCollabSyncCursor"],
  ["resolveContextsForQuery", "release notes"],
  ["listPendingContextLinks"],
  ["listContextArtifacts", "ctx-none"],
  ["listContexts"],
  ["readJournalTextFile", "/nonexistent/journal/a.md"],
  ["listJournalVaultAssets", "p-none"],
  ["readJournalImageDataUrl", "/nonexistent/journal/a.png"],
  ["getActivePracticeStrategy", "p-none"],
  ["listPracticeStrategies", "p-none"],
  ["listPlaybookAssists", "p-none"],
  ["findSimilarJournalEntries", { projectId: "p-none", query: "breakout" }],
  ["getJournalScorecard", "p-none"],
  ["getJournalPatterns", "p-none"],
  ["getJournalStats", "p-none"],
  ["listJournalEntries", "p-none"],
  ["getQaCacheStats", "p-none"],
  ["listQaCache", "p-none"],
  ["getRagStatus", "p-none"],
  ["getKbReuseStatus", "p-none"],
  ["readKbFile", "docs/none.md"],
  ["listKbFiles"],
  ["getKbSyncStatus"],
  ["detectFeedIntent", "feed https://github.com/a/b.git"],
  ["listAvailableModels"],
  ["detectAvailableAgents"],
  ["getSettings"],
  ["checkKnowledgeDuplicates", "p-none", ["/nonexistent/a.md"]],
  ["readKnowledgeFile", "/nonexistent/a.md"],
  ["listKnowledgeFiles", "p-none"],
  ["listMessages", "c-none"],
  ["listConversations", "p-none"],
  ["listProjects"],
];

e2eTest(
  "read-only commands answer with a result or a text on an empty database",
  async (_t, h) => {
    const app = await h.startApp();
    const view = await h.openPage(app.url);
    await view.page.waitForFunction(() => window.__quenza !== undefined);
    const outcomes = await view.page.evaluate(async (calls) => {
      const api = window.__quenza.commandApi;
      const out = [];
      for (const [method, ...args] of calls) {
        try {
          await api[method](...args);
          out.push([method, "resolved"]);
        } catch (err) {
          out.push([method, typeof err === "string" ? "text" : `not a text: ${err?.name}: ${err?.message ?? err}`]);
        }
      }
      return out;
    }, READ_ONLY);
    const bad = outcomes.filter(([, how]) => how !== "resolved" && how !== "text");
    assert.deepEqual(bad, []);
    assert.equal(outcomes.length, READ_ONLY.length);
  },
  { skip },
);
