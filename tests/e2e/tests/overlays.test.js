// Escape against the real app: it closes the overlay on top, of every kind
// (the settings view, the dialogs, the More menu, the model pickers), one at
// a time, and the focus goes back to the control that opened it.
import { e2eTest, seedDeviceStorage } from "../lib/index.js";
import { ADMIN } from "../lib/sessions.js";
import { chatWorkspace, openChat } from "../lib/chat.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

async function openShell(h, session) {
  const app = await h.startApp();
  await seedDeviceStorage(app, { "quenza-org-session-v1": session });
  const view = await h.openPage(app.url);
  await view.page.getByTestId("app-shell").waitFor();
  return view.page;
}

// Waits until the element under `selector` holds the keyboard focus.
const focusOn = (page, selector) =>
  page.waitForFunction((s) => document.activeElement !== null && document.activeElement === document.querySelector(s), selector);

// Opens the overlay from its control, closes it with Escape and checks that
// the focus is back on the control.
async function escapeCloses(page, opener, overlay) {
  await page.locator(opener).click();
  await page.locator(overlay).waitFor({ state: "visible" });
  await page.keyboard.press("Escape");
  await page.locator(overlay).waitFor({ state: "hidden" });
  await focusOn(page, opener);
}

e2eTest(
  "Escape closes Settings, the More menu, the chat's model picker and the upload dialog, each giving the focus back to its button",
  async (_t, h) => {
    const { app, conversation } = await chatWorkspace(h);
    const { page } = await openChat(h, app, conversation);
    const cases = [
      ["[data-testid=open-settings]", "[data-testid=settings-view]"],
      ["[data-testid=more]", "[data-testid=more-menu]"],
      ["[data-testid=chat-view] [data-testid=model-mode-button]", "[data-testid=model-mode-panel]"],
      // A personal workspace uploads files.
      ["[data-testid=add-knowledge]", "[data-testid=business-upload-dialog]"],
    ];
    for (const [opener, overlay] of cases) await escapeCloses(page, opener, overlay);
  },
  { skip },
);

e2eTest(
  "in Settings the model picker closes first, then Settings; the add-project dialog closes with Escape",
  async (_t, h) => {
    const page = await openShell(h, ADMIN);
    await page.getByTestId("open-settings").click();
    const settings = page.getByTestId("settings-view");
    await settings.waitFor({ state: "visible" });
    await page.getByTestId("settings-tab-models").click();
    const picker = "[data-testid=settings-view] [data-testid=model-mode-button]";
    await page.locator(picker).click();
    await page.getByTestId("model-mode-panel").waitFor();
    await page.keyboard.press("Escape");
    await page.getByTestId("model-mode-panel").waitFor({ state: "detached" });
    await settings.waitFor({ state: "visible" });
    await focusOn(page, picker);
    await page.keyboard.press("Escape");
    await settings.waitFor({ state: "hidden" });
    await focusOn(page, "[data-testid=open-settings]");

    await escapeCloses(page, "[data-testid=add-knowledge]", "[data-testid=add-project-dialog]");
  },
  { skip },
);
