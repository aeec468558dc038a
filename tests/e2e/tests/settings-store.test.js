// The settings view's writes that outlive it: provider health notes across
// Save Settings, and the context profile after a slider move.
import assert from "node:assert/strict";
import { e2eTest, openSettings, readDeviceStorage, settingsTab, waitFor } from "../lib/index.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

const setting = async (app, key) => (await app.invoke("get_settings", {}))[key];
const select = (app, query) => app.invoke("plugin:sql|select", { db: "sqlite:quenza.db", query, values: [] });

e2eTest(
  "a health note survives saving the same key padded with spaces and goes when another key is saved",
  async (_t, h) => {
    const note = { openai: { provider: "openai", message: "quota exceeded", at: "2026-01-02T03:04:05.000Z" } };
    const { app, page } = await openSettings(h, {
      entries: { "quenza.providerHealth.v1": note },
      settings: { openai_api_key: "sk-test-openai-1234" },
    });
    const notes = async () => JSON.parse((await readDeviceStorage(app))["quenza.providerHealth.v1"] ?? "{}");
    await settingsTab(page, "usage");
    assert.match(await page.getByTestId("provider-row-openai").getByTestId("provider-note-text").textContent(), /^Last error \(.+\): quota exceeded$/);
    await settingsTab(page, "providers");
    await page.getByTestId("field-openaiApiKey").fill(" sk-test-openai-1234 ");
    await page.getByTestId("save-settings").click();
    await page.getByTestId("save-settings").filter({ hasText: "Saved!" }).waitFor();
    assert.deepEqual(Object.keys(await notes()), ["openai"], "padding alone kept the note");
    await page.getByTestId("field-openaiApiKey").fill("sk-another-openai-key");
    await page.getByTestId("save-settings").click();
    await waitFor(async () => (Object.keys(await notes()).length === 0 ? true : null), { what: "the cleared note" });
  },
  { skip },
);

e2eTest(
  "choosing Expanded after moving the history slider to 50 stores 24 turns",
  async (_t, h) => {
    const { app, page } = await openSettings(h);
    const slider = page.getByRole("slider", { name: "Chat history turns" });
    await slider.fill("50");
    await waitFor(async () => ((await setting(app, "ctxHistoryTurns")) === 50 ? true : null), { what: "50 turns stored" });
    await page.getByRole("button", { name: /^Expanded/ }).click();
    await waitFor(async () => {
      const rows = await select(app, "SELECT value FROM settings WHERE key = 'ctx_history_turns'");
      return rows[0]?.value === "24" ? true : null;
    }, { what: "24 turns stored" });
    assert.equal(await page.getByTestId("value-Chat history turns").textContent(), "24");
  },
  { skip },
);
