// The journal tests' shared set-up: a signed-in shell with one project made
// from the page, its Journal tab open.
import { shellWithProject } from "./shell.js";

export const PNG = Buffer.from("89504e470d0a1a0a0000000d49484452", "hex").toString("base64");

export async function journalOfNewProject(h, options = {}) {
  const { app, page, project } = await shellWithProject(h, { name: "Practice", app: options });
  await page.locator("[data-tab-id=journal]").click();
  await page.getByTestId("journal-view").waitFor();
  return { app, page, project };
}

export const entries = (page, projectId) => page.evaluate((id) => window.__quenza.commandApi.listJournalEntries(id), projectId);
