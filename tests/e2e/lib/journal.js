// The journal tests' shared set-up: a signed-in shell with one project made
// from the page, its Journal tab open.
import { seedDeviceStorage } from "./storage.js";
import { ADMIN } from "./sessions.js";

export const PNG = Buffer.from("89504e470d0a1a0a0000000d49484452", "hex").toString("base64");

export async function journalOfNewProject(h, options = {}) {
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

export const entries = (page, projectId) => page.evaluate((id) => window.__quenza.commandApi.listJournalEntries(id), projectId);
