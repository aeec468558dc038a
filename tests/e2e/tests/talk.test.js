// Talk in the chat view against the real app, Chromium's fake microphone and
// the loopback fakes: which Talk runs, the views around it and the Space key.
import assert from "node:assert/strict";
import { e2eTest, seedDeviceStorage, waitFor } from "../lib/index.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

const SESSION = {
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
};

// A project made through the back end before the page opens.
async function seedProject(app) {
  await app.invoke("set_active_org", { orgId: SESSION.orgId, segment: SESSION.segment, userId: SESSION.userId });
  const project = await app.invoke("add_project", {
    project: { name: "Handbook", type: "local", url: null, localPath: null, memoryPath: null, orgId: SESSION.orgId },
  });
  await seedDeviceStorage(app, { "quenza-org-session-v1": SESSION });
  return project;
}

// The commands the page sends over /ipc, in order.
function recordIpc(page) {
  const calls = [];
  page.on("request", (req) => {
    if (!req.url().endsWith("/ipc") || req.method() !== "POST") return;
    try {
      calls.push(req.postDataJSON());
    } catch {
      // not a command
    }
  });
  return calls;
}

async function openProject(page) {
  await page.getByTestId("project-row").filter({ hasText: "Handbook" }).click();
  await page.getByTestId("welcome-view").waitFor();
}

e2eTest(
  "classic Talk from the welcome view in browser mode: no realtime command, the overlay once listening, Expand shows the chat with the dock and the banner",
  async (_t, h) => {
    const fakes = await h.startFakes();
    const app = await h.startApp({ fakes });
    await seedProject(app);
    const view = await h.openPage(app.url);
    const { page } = view;
    const calls = recordIpc(page);
    await openProject(page);
    await page.getByTestId("welcome-start-talk").click();
    const created = await waitFor(() => calls.find((c) => c.cmd === "create_conversation"), { what: "create_conversation" });
    assert.match(created.args.title, /^Empty chat · /);
    await page.getByTestId("talk-overlay").waitFor();
    await page.waitForFunction(() => document.querySelector("[data-testid=talk-orb-label]")?.textContent === "Listening");
    assert.equal(await page.getByTestId("talk-overlay-mode").textContent(), "Classic voice");
    assert.equal(await page.getByTestId("message-list").evaluate((el) => getComputedStyle(el).visibility), "hidden");

    await page.getByTestId("talk-overlay-expand").click();
    await page.getByTestId("talk-dock").waitFor();
    assert.equal(await page.getByTestId("talk-overlay").count(), 0);
    assert.equal(
      (await page.getByTestId("talk-banner").textContent()).startsWith("Talk is still on — chat is expanded for reference."),
      true,
    );

    // Holding Space in the composer types a space.
    const composer = page.locator("textarea");
    await composer.click();
    await page.keyboard.down("Space");
    await page.keyboard.up("Space");
    assert.equal(await composer.inputValue(), " ");

    // Back to orb without native windows shows the overlay again.
    await page.getByTestId("talk-back-to-orb").click();
    await page.getByTestId("talk-overlay").waitFor();
    await page.getByTestId("talk-overlay-stop").click();
    await page.getByTestId("talk-dock").waitFor();
    assert.equal(await page.getByTestId("talk-status").textContent(), "Voice ready");
    assert.deepEqual(calls.filter((c) => c.cmd.startsWith("realtime_ws_")), []);
  },
  { skip },
);
