// A signed-in shell with one project made through the page's own command
// client, active after a reload.
import { seedDeviceStorage } from "./storage.js";
import { ADMIN } from "./sessions.js";

/**
 * @param {import('./harness.js').Harness} h
 * @param {{name?: string, fields?: object, session?: object, app?: object}} [options] project name, further
 *   project fields (type, localPath, url), seeded session, startApp options
 */
export async function shellWithProject(h, { name = "Empty", fields = {}, session = ADMIN, app: appOptions = {} } = {}) {
  const app = await h.startApp(appOptions);
  await seedDeviceStorage(app, { "quenza-org-session-v1": session });
  const view = await h.openPage(app.url);
  const { page } = view;
  await page.getByTestId("app-shell").waitFor();
  const project = await page.evaluate(async ({ n, fields }) => {
    const api = window.__quenza.commandApi;
    for (let i = 0; i < 200; i++) {
      try {
        return await api.addProject({ name: n, type: "git_local", ...fields });
      } catch (err) {
        // The start-up sequence activates the organisation first.
        if (!String(err).includes("org_id is required")) throw err;
        await new Promise((r) => setTimeout(r, 25));
      }
    }
    throw new Error("organisation never became active");
  }, { n: name, fields });
  await page.reload();
  await page.getByTestId("memory-tab").waitFor();
  return { app, view, page, project };
}
