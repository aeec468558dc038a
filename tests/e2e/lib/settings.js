// The settings view's tests' shared set-up: an app with the given device
// storage and settings, its page open on the settings dialog.
import { seedDeviceStorage } from "./storage.js";
import { PERSONAL_HOME } from "./sessions.js";

/**
 * Starts the app through `h.startApp`, seeds `session` (the personal home
 * workspace by default) and `entries` in device storage, stores `settings`,
 * then opens the page and its settings dialog.
 * @param {{startApp: Function, openPage: Function}} h the test's harness
 * @param {{entries?: Record<string, unknown>, session?: object, settings?: Record<string, string>}} [options]
 */
export async function openSettings(h, { entries = {}, session = PERSONAL_HOME, settings = {} } = {}) {
  const app = await h.startApp();
  await seedDeviceStorage(app, { "quenza-org-session-v1": session, ...entries });
  for (const [key, value] of Object.entries(settings)) await app.invoke("save_setting", { key, value });
  const view = await h.openPage(app.url);
  const { page } = view;
  await page.getByTestId("app-shell").waitFor();
  await page.getByTestId("open-settings").click();
  await page.getByRole("dialog", { name: "Settings" }).waitFor();
  return { app, view, page };
}

/** Clicks the settings dialog's tab `id` (`providers`, `usage`, …). */
export const settingsTab = (page, id) => page.getByTestId(`settings-tab-${id}`).click();
