// A personal workspace with one project and an empty conversation, made
// through the back end before the page opens, and the page with that
// conversation open: the set-up of the chat turn tests and benchmarks.
import { seedDeviceStorage } from "./storage.js";
import { ADMIN } from "./sessions.js";

export const PERSONAL = { ...ADMIN, segment: "personal", role: "member" };

/**
 * Starts the app through `starter.startApp` with project "Notes", a
 * conversation titled "New conversation" and the given settings stored.
 * @param {{startApp: (options?: object) => Promise<any>}} starter a harness, or anything with its startApp
 * @param {{settings?: Record<string, string>, app?: object}} [options]
 */
export async function chatWorkspace(starter, { settings = {}, app: appOptions = {} } = {}) {
  const app = await starter.startApp(appOptions);
  await app.invoke("set_active_org", { orgId: PERSONAL.orgId, segment: PERSONAL.segment, userId: PERSONAL.userId });
  const project = await app.invoke("add_project", {
    project: { name: "Notes", type: "local", url: null, localPath: null, memoryPath: null, orgId: PERSONAL.orgId },
  });
  const conversation = await app.invoke("create_conversation", { projectId: project.id, title: "New conversation" });
  for (const [key, value] of Object.entries(settings)) await app.invoke("save_setting", { key, value });
  await seedDeviceStorage(app, { "quenza-org-session-v1": PERSONAL });
  return { app, project, conversation };
}

/**
 * The chat workspace with an OpenAI key and the mode pinned to GPT-4o Mini;
 * the command-line tools all fail.
 */
export async function openaiChatWorkspace(starter, settings = {}) {
  const w = await chatWorkspace(starter, { settings: { openai_api_key: "sk-test", agent_mode: "gpt-4o-mini", ...settings } });
  for (const tool of ["claude", "gemini", "ollama"]) w.app.tools.setExitCode(tool, 1);
  return w;
}

/**
 * Opens the conversation in `view` (or a page from `starter.openPage`) once
 * the start-up has opened its own.
 */
export async function openChat(starter, app, conversation, view) {
  view ??= await starter.openPage(app.url);
  const { page } = view;
  await page.waitForFunction(() => Boolean(document.querySelector("[data-testid=chat-view]")?.dataset.conversationId));
  await page.getByTestId("project-row").filter({ hasText: "Notes" }).click();
  await page.locator(`[data-testid=conversation-row][data-conversation-id="${conversation.id}"]`).click();
  await page.locator(`[data-testid=chat-view][data-conversation-id="${conversation.id}"]`).waitFor();
  return view;
}

/** Types `text` into the composer and presses Enter. */
export async function sendTyped(page, text) {
  const box = page.getByTestId("composer-input");
  await box.fill(text);
  await box.press("Enter");
}

/**
 * Makes the fake OpenAI hold its completions until the returned function is
 * called; each then answers `content`.
 */
export function holdCompletions(fakes, content) {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  fakes.openai.route("POST", "/v1/chat/completions", async () => {
    await held;
    return { json: { id: "c1", object: "chat.completion", choices: [{ index: 0, message: { role: "assistant", content } }] } };
  });
  return release;
}
