// Talk in the chat view against the real app, Chromium's fake microphone and
// the loopback fakes: which Talk runs, the views around it and the Space key.
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { e2eTest, seedDeviceStorage, serveSpeechModel, waitFor } from "../lib/index.js";
import { SPEECH_MODEL_JSON } from "../lib/fakes.js";
import { recordIpc } from "../lib/talk.js";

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

// Every text the talk views show, in order, so that a status line that
// lasts only a moment is not missed between two looks.
function recordTalkTexts() {
  const seen = [];
  Object.defineProperty(window, "__talkTexts", { value: seen });
  const look = () => {
    for (const el of document.querySelectorAll("[data-testid=talk-overlay], [data-testid=talk-dock]")) {
      const text = el.textContent ?? "";
      if (seen[seen.length - 1] !== text) seen.push(text);
    }
  };
  new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true });
}

const talkTexts = (page) => page.evaluate(() => window.__talkTexts.slice());

// Waits until a shown text matches, after the `after`-th text; gives the
// index of the text that matched.
async function waitForTalkText(page, pattern, after = 0) {
  const test = (t) => (typeof pattern === "string" ? t.includes(pattern) : pattern.test(t));
  return waitFor(
    async () => {
      const texts = await talkTexts(page);
      const i = texts.findIndex((t, n) => n >= after && test(t));
      return i >= 0 ? i + 1 : 0;
    },
    { what: `the talk view to show ${pattern}`, timeoutMs: 45000 },
  ).then(
    (n) => n - 1,
    async (err) => {
      const texts = await talkTexts(page).catch(() => []);
      throw new Error(`${err.message}; it showed:\n${texts.slice(-12).join("\n")}`);
    },
  );
}

const orbLabel = (page) => page.getByTestId("talk-orb-label").textContent();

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

// The paths of the model files the hub has (and so served), as requested.
const servedModelFiles = (hub) =>
  hub.requests.map((r) => r.path).filter((path) => path.endsWith(".onnx") || Object.hasOwn(SPEECH_MODEL_JSON, path.split("/").pop()));

e2eTest(
  "classic Talk without an OpenAI key loads the speech model through the app, shows its download and load error, listens again, and after a restart takes the files from the app",
  async (_t, h) => {
    const fakes = await h.startFakes();
    serveSpeechModel(fakes.modelHub);
    const app = await h.startApp({ fakes });
    await seedProject(app);
    const first = await h.openPage(app.url, { initScript: recordTalkTexts, reducedMotion: "reduce" });
    const calls = recordIpc(first.page);
    await openProject(first.page);
    await first.page.getByTestId("welcome-start-talk").click();

    await waitForTalkText(first.page, "Loading speech recognition (first time may take a minute)…");
    await waitForTalkText(first.page, /Downloading speech model… \d+%/);
    // The junk model file ends the load in the runtime's own error, shown as
    // the talk's error; then Talk listens again.
    const failed = await waitForTalkText(first.page, "Something went wrong");
    const texts = await talkTexts(first.page);
    assert.match(texts[failed], /Something went wrong.+/);
    await waitForTalkText(first.page, /^.*Listening/, failed + 1);
    assert.deepEqual(calls.filter((c) => c.cmd.startsWith("realtime_ws_")), []);
    assert.ok(calls.some((c) => c.cmd === "transcribe_audio"));
    assert.equal(calls.filter((c) => c.cmd === "save_message").length, 0);

    const served = servedModelFiles(fakes.modelHub);
    assert.ok(served.some((path) => path.endsWith("/onnx/encoder_model_quantized.onnx")), served.join(", "));
    assert.ok(served.some((path) => path.endsWith("/tokenizer.json")), served.join(", "));
    const conversation = calls.find((c) => c.cmd === "create_conversation");
    assert.ok(conversation);
    await first.page.getByTestId("talk-overlay-stop").click();
    await first.close();
    await app.stop();

    // A new launch: a new port, so an empty web cache, and the same data
    // directory. The page reopens the talk's conversation, and Talk goes on
    // in it.
    const before = fakes.modelHub.requests.length;
    const again = await h.startApp({ fakes, home: app.home });
    const second = await h.openPage(again.url, { initScript: recordTalkTexts, reducedMotion: "reduce" });
    const secondCalls = recordIpc(second.page);
    await second.page.getByTestId("header-subtitle").filter({ hasText: "Handbook" }).waitFor();
    await second.page.getByTestId("chat-view").waitFor();
    await second.page.getByTestId("talk-button").click();
    await waitForTalkText(second.page, /Downloading speech model… \d+%/);
    await waitForTalkText(second.page, "Something went wrong");
    assert.equal(secondCalls.filter((c) => c.cmd === "create_conversation").length, 0);
    const refetched = fakes.modelHub.requests.slice(before).map((r) => r.path).filter((path) => served.includes(path));
    assert.deepEqual(refetched, []);
  },
  { skip, timeout: 150000 },
);

// The files under `dir` whose bytes hold `text`, as ASCII or as UTF-16
// (Chromium's web storage keeps strings in either).
function filesHolding(dir, text) {
  const forms = [Buffer.from(text, "latin1"), Buffer.from(text, "utf16le")];
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => join(entry.parentPath ?? entry.path, entry.name))
    .filter((file) => {
      const bytes = readFileSync(file);
      return forms.some((form) => bytes.includes(form));
    });
}

e2eTest(
  "local dictation and a reload leave the window secret in no file of the browser's profile once the browser has closed, and what the profile keeps opens nothing",
  async (_t, h) => {
    const fakes = await h.startFakes();
    serveSpeechModel(fakes.modelHub);
    const app = await h.startApp({ fakes });
    await seedProject(app);
    const view = await h.openPage(app.url, { initScript: recordTalkTexts, reducedMotion: "reduce" });
    const modelFiles = [];
    view.page.on("request", (request) => {
      if (new URL(request.url()).pathname.startsWith("/model-files/")) modelFiles.push(request.url());
    });
    await openProject(view.page);
    await view.page.getByTestId("welcome-start-talk").click();
    await waitForTalkText(view.page, /Downloading speech model… \d+%/);
    await waitForTalkText(view.page, "Something went wrong");
    assert.ok(modelFiles.some((url) => url.endsWith("/tokenizer.json")), modelFiles.join(", "));
    assert.ok(modelFiles.every((url) => !url.includes(app.token)), modelFiles.join(", "));
    await view.page.getByTestId("talk-overlay-stop").click();

    // A reload goes on with what the tab keeps: its page-session key in
    // session storage and the session cookie, never the secret.
    await view.page.reload();
    await view.page.waitForFunction(() => window.__quenza !== undefined);
    const settings = await view.page.evaluate(() => window.__quenza.commandApi.getSettings());
    assert.equal(settings.theme, "obsidian");
    const kept = await view.page.evaluate(() => Object.entries(sessionStorage));
    assert.deepEqual(kept.map(([key]) => key), ["quenza.pageSession"]);
    const key = kept[0][1];
    assert.ok(key && key !== app.token);
    const cookies = await view.context.cookies();
    assert.deepEqual(
      cookies.map((c) => [c.name, c.httpOnly, c.sameSite, c.expires]),
      [[`quenza-session-${new URL(app.origin).port}`, true, "Strict", -1]],
    );
    const cookie = cookies[0].value;
    assert.ok(!cookie.includes(app.token));
    await view.close({ keepProfile: true });
    try {
      // No file holds the secret, nor the session cookie, which the browser
      // kept in memory only: neither the model files' cache nor anything
      // else the dictation and the reload touched.
      const holding = (text) => filesHolding(view.profile, text).map((file) => relative(view.profile, file));
      assert.deepEqual(holding(app.token), []);
      assert.deepEqual(holding(cookie), []);
      // The key the profile keeps opens nothing without the cookie.
      const asked = await fetch(`${app.origin}/ipc`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Quenza-Token": key },
        body: JSON.stringify({ cmd: "get_settings", args: {} }),
      });
      assert.equal(asked.status, 401);
    } finally {
      rmSync(view.profile, { recursive: true, force: true });
    }
  },
  { skip, timeout: 120000 },
);

e2eTest(
  "classic Talk with an OpenAI key and realtime off: the question goes through transcribe_audio, both turns are saved, the answer is spoken with the system voice, and nothing comes from the model hub",
  async (_t, h) => {
    const fakes = await h.startFakes();
    serveSpeechModel(fakes.modelHub);
    const sink = mkdtempSync(join(tmpdir(), "quenza-sink-"));
    const app = await h.startApp({ fakes, env: { QUENZA_SPEECH_SINK: sink } });
    await app.invoke("save_setting", { key: "openai_api_key", value: "sk-e2e" });
    await app.invoke("save_setting", { key: "realtime_talk", value: "false" });
    await seedProject(app);
    const view = await h.openPage(app.url, { reducedMotion: "reduce" });
    const { page } = view;
    const calls = recordIpc(page);
    await openProject(page);
    await page.getByTestId("welcome-start-talk").click();

    const spoken = await waitFor(() => calls.find((c) => c.cmd === "speak_text"), { what: "speak_text", timeoutMs: 45000 });
    const saved = calls.filter((c) => c.cmd === "save_message").map((c) => c.args.message);
    const conversation = calls.find((c) => c.cmd === "create_conversation");
    assert.ok(conversation);
    const user = saved.find((m) => m.role === "user");
    assert.equal(user.content, "What is in my knowledge base?");
    const answers = saved.filter((m) => m.role === "assistant" && m.content !== "");
    assert.equal(answers.length, 1);
    assert.equal(spoken.args.text, answers[0].content);
    assert.equal(spoken.args.engine, "os");
    assert.ok(calls.findIndex((c) => c.cmd === "transcribe_audio") < calls.findIndex((c) => c.cmd === "save_message"));
    assert.equal(fakes.openai.received("/v1/audio/transcriptions").length >= 1, true);
    assert.deepEqual(calls.filter((c) => c.cmd.startsWith("realtime_ws_")), []);
    assert.deepEqual(fakes.modelHub.requests.map((r) => r.path), []);
    await page.getByTestId("talk-overlay-stop").click();
    rmSync(sink, { recursive: true, force: true });
  },
  { skip, timeout: 90000 },
);
