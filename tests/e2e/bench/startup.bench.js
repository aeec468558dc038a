// Start-up of the page against the real app: the time from navigation to the
// shell with its active conversation open, for a seeded organisation session,
// over repeated loads of the same data folder (the first load also creates
// the company-knowledge workspace). Prints one JSON report and writes it to
// output/startup-bench.json.
import { writeFileSync } from "node:fs";
import { openPage, outputPath, seedDeviceStorage, settleLeftovers, startApp, startFakes } from "../lib/index.js";
import { ADMIN } from "../lib/sessions.js";

const LOADS = Number(process.env.BENCH_LOADS ?? 20);

function summary(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { n: sorted.length, medianMs: +at(0.5).toFixed(1), p95Ms: +at(0.95).toFixed(1), maxMs: +sorted.at(-1).toFixed(1) };
}

const shellWithConversation = () => {
  const view = document.querySelector("[data-testid=chat-view]");
  return Boolean(document.querySelector("[data-testid=app-shell]") && view?.dataset.conversationId);
};

const fakes = await startFakes();
const app = await startApp({ fakes });
// A school session: its start ends in the company-knowledge conversation.
const SCHOOL = { ...ADMIN, orgId: "org-hill", orgName: "Hill School", role: "teacher", segment: "school", audience: "business" };
await seedDeviceStorage(app, { "quenza-org-session-v1": SCHOOL });
const view = await openPage(app.url, { trace: false });
try {
  await view.page.waitForFunction(shellWithConversation, null, { timeout: 30000 });
  const first = Date.now() - view.navigationStart;
  const loads = [];
  for (let i = 0; i < LOADS; i++) {
    const t0 = performance.now();
    await view.page.reload({ waitUntil: "commit" });
    await view.page.waitForFunction(shellWithConversation, null, { timeout: 30000 });
    loads.push(performance.now() - t0);
  }
  const report = {
    appToAddressMs: +app.startupMs.toFixed(1),
    firstLoadMs: first,
    navigationToActiveConversation: summary(loads),
  };
  const text = `${JSON.stringify(report, null, 2)}\n`;
  writeFileSync(outputPath("startup-bench.json"), text);
  process.stdout.write(text);
} finally {
  await view.close();
  await app.stop();
  await fakes.close();
  await settleLeftovers([app.home]);
}
