// The settings view against the real back end and the loopback fakes: every
// tab, Save Settings with provider keys, the voice notice and the provider
// status panel.
import assert from "node:assert/strict";
import { e2eTest, openSettings, settingsTab } from "../lib/index.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

const setting = async (app, key) => (await app.invoke("get_settings", {}))[key];

e2eTest(
  "every tab shows, and the voice notice about a missing key goes once a key is saved",
  async (t, h) => {
    const { view, page } = await openSettings(h);
    for (const id of ["general", "usage", "models", "providers", "knowledge", "voice", "integrations"]) {
      await settingsTab(page, id);
      await page.getByTestId(`settings-body-${id}`).waitFor();
      t.diagnostic(`screenshot: ${await view.screenshot(`settings-${id}`)}`);
    }
    await settingsTab(page, "voice");
    await page.getByTestId("voice-key-notice").waitFor();
    await settingsTab(page, "providers");
    await page.getByTestId("field-openaiApiKey").fill("sk-test-openai-1234");
    await page.getByTestId("save-settings").click();
    await page.getByTestId("save-settings").filter({ hasText: "Saved!" }).waitFor();
    await settingsTab(page, "voice");
    await page.getByTestId("settings-body-voice").waitFor();
    assert.equal(await page.getByTestId("voice-key-notice").count(), 0);
    assert.deepEqual(view.consoleErrors, []);
  },
  // Seven screenshots make this the longest settings test.
  { skip, timeout: 120000 },
);

e2eTest(
  "a key whose check fails shows the check's failure in Providers and Usage alike; a key no request checks reads Saved — not checked",
  async (_t, h) => {
    const { view, page } = await openSettings(h);
    h.fakeSets[0].openai.route("GET", "/v1/models", { status: 404, json: { error: { message: "no such key" } } });
    await settingsTab(page, "providers");
    const openaiCard = page.getByTestId("provider-card-openai");
    const anthropicCard = page.getByTestId("provider-card-anthropic");
    await page.getByTestId("field-openaiApiKey").fill("sk-test-openai-5678");
    await page.getByTestId("field-anthropicApiKey").fill("sk-ant-test-5678");
    // Typed, not saved: no verdict yet.
    assert.equal(await openaiCard.getByText("Connected").count(), 0);
    await page.getByTestId("save-settings").click();
    await page.getByTestId("save-settings").filter({ hasText: "Saved!" }).waitFor();

    const failed = "Key check failed (404 Not Found)";
    await openaiCard.getByText(failed, { exact: true }).waitFor();
    await anthropicCard.getByText("Saved \u2014 not checked", { exact: true }).waitFor();
    assert.equal(await openaiCard.getByText("Connected").count(), 0);
    await settingsTab(page, "usage");
    const verdict = (id) => page.getByTestId(`provider-row-${id}`).getByTestId("provider-verdict");
    await verdict("openai").filter({ hasText: failed }).waitFor();
    assert.equal(await verdict("openai").textContent(), failed);
    assert.equal(await verdict("anthropic").textContent(), "Saved \u2014 not checked");
    assert.equal(await verdict("google").count(), 0);
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip },
);

e2eTest(
  "saving trims the keys, stores an empty branch as main, unlocks models and shows the keys masked with the probe's summary",
  async (_t, h) => {
    const { app, view, page } = await openSettings(h);
    await settingsTab(page, "providers");
    await page.getByTestId("field-openaiApiKey").fill("  sk-test-openai-1234  ");
    await page.getByTestId("field-tavilyApiKey").fill("tvly1234");
    await settingsTab(page, "knowledge");
    await page.getByTestId("field-knowledgeRepoBranch").fill("");
    await page.getByTestId("save-settings").click();
    await page.getByTestId("save-settings").filter({ hasText: "Saved!" }).waitFor();

    assert.equal(await setting(app, "openaiApiKey"), "sk-test-openai-1234");
    assert.equal(await setting(app, "knowledgeRepoBranch"), "main");
    const models = await app.invoke("list_available_models", {});
    assert.equal(
      await page.getByTestId("settings-footer").textContent(),
      `${models.length} models ready — use Auto Mode or pick one in Models & AI / the chat picker.`,
    );

    await settingsTab(page, "usage");
    const openai = page.getByTestId("provider-row-openai");
    await openai.getByTestId("provider-summary").filter({ hasText: "Key valid — remaining $ not available via this key type" }).waitFor();
    assert.equal(await openai.getByTestId("provider-key").textContent(), "Key sk-…1234");
    assert.equal(await page.getByTestId("provider-row-tavily").getByTestId("provider-key").textContent(), "Key •••• set");
    // Both tabs give the verdict of the same check: passed for the checked key only.
    assert.equal(await openai.getByTestId("provider-verdict").textContent(), "Connected");
    await settingsTab(page, "providers");
    await page.getByTestId("provider-card-openai").filter({ hasText: "Connected" }).waitFor();
    await settingsTab(page, "usage");
    const chips = await page.getByTestId("unlocked-models").locator("span[title]").allTextContents();
    const openaiModels = models.filter((m) => m.provider === "openai");
    assert.equal(openaiModels.length, 5);
    for (const m of openaiModels) assert.ok(chips.includes(`${m.name || m.id} · openai`), `${m.id} in ${chips}`);
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip },
);
