// Realtime Talk in the chat view against the real app, Chromium's fake
// microphone and the loopback realtime peer: what the peer hears, Space as
// the push-to-talk key, the transcripts saved as messages, mute by voice,
// the length limit, and the fall-back to classic Talk when the peer refuses.
import assert from "node:assert/strict";
import { e2eTest, silenceWav, waitFor } from "../lib/index.js";
import { appendsOverBuffers, nextAppend, talkChat, talkSpy, toneBase64 } from "../lib/talk.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

const ENDED = "Talk ended after 15 minutes — tap Talk to continue";
const FALLBACK = "Realtime unavailable — switched to classic Talk. ";

// The peer's side of one spoken question and its answer, as the realtime
// service sends them: the user's final transcript, then (once the app asked
// for a response) the answer's audio and transcript.
async function ask(fakes, question) {
  const asked = fakes.realtime.received("response.create").length;
  fakes.realtime.send({ type: "conversation.item.input_audio_transcription.completed", item_id: "u", transcript: question });
  await waitFor(() => fakes.realtime.received("response.create").length > asked, { what: `a response asked for "${question}"` });
  fakes.realtime.send({ type: "response.created", response: { id: "r" } });
  fakes.realtime.send({ type: "response.output_audio.delta", delta: toneBase64() });
}

function finishAnswer(fakes, answer) {
  fakes.realtime.send({ type: "response.output_audio_transcript.done", transcript: answer });
  fakes.realtime.send({
    type: "response.done",
    response: {
      id: "r",
      usage: {
        input_tokens: 1500,
        output_tokens: 2300,
        input_token_details: { audio_tokens: 1000, text_tokens: 500 },
        output_token_details: { audio_tokens: 2000, text_tokens: 300 },
      },
    },
  });
}

const status = (page) => page.getByTestId("talk-status").textContent();

e2eTest(
  "a realtime talk: voice coral, the microphone reaches the peer, Space pushes to talk, transcripts are saved in order and the length limit ends it",
  async (_t, h) => {
    const { fakes, app, conversation, view, page, calls } = await talkChat(h);

    await page.getByTestId("talk-button").click();
    const start = await waitFor(() => calls.find((c) => c.cmd === "realtime_ws_start"), { what: "realtime_ws_start" });
    assert.equal(start.args.voice, "coral");
    await page.getByTestId("talk-overlay-mode").filter({ hasText: "Realtime" }).waitFor();
    await waitFor(() => fakes.realtime.received("input_audio_buffer.append").length >= 2, { what: "audio appends at the peer" });

    // The chat beside the talk: the dock with its push-to-talk switch.
    await page.getByTestId("talk-overlay-expand").click();
    await page.getByTestId("talk-dock").waitFor();
    await page.getByTestId("talk-tool-ptt").click();
    await page.getByTestId("talk-interim").filter({ hasText: "Push-to-talk — hold Speak" }).waitFor();
    assert.equal(await appendsOverBuffers(page, 4), 0, "push-to-talk on and no key held");

    // Space in the composer types; it holds nothing.
    const composer = page.getByTestId("composer-input");
    await composer.click();
    await page.keyboard.down("Space");
    assert.equal(await appendsOverBuffers(page, 4), 0, "Space held in the composer");
    await page.keyboard.up("Space");
    assert.equal(await composer.inputValue(), " ");

    // Outside the composer Space is the talk key.
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.down("Space");
    await page.getByTestId("talk-interim").filter({ hasText: "Hold to talk — speak now" }).waitFor();
    await nextAppend(page);
    await nextAppend(page);
    await page.keyboard.up("Space");
    await page.getByTestId("talk-interim").filter({ hasText: "Push-to-talk — hold Speak" }).waitFor();
    assert.equal(await appendsOverBuffers(page, 4), 0, "Space released");
    // Every append the page sent reached the peer.
    const sent = (await talkSpy(page)).appends;
    await waitFor(() => fakes.realtime.received("input_audio_buffer.append").length === sent, {
      what: `${sent} appends at the peer`,
    });

    // Question, answer, "stop talking", question, answer.
    await ask(fakes, "Can you plan my week?");
    await waitFor(async () => (await status(page)) === "Speaking…", { what: "Speaking…" });
    finishAnswer(fakes, "Monday is for deep work.");
    await page.getByTestId("talk-interim").filter({ hasText: "Listening… speak naturally" }).waitFor();
    fakes.realtime.send({ type: "conversation.item.input_audio_transcription.completed", item_id: "m", transcript: "stop talking" });
    await page.getByTestId("talk-tool-mute").filter({ hasText: "Unmute" }).waitFor();
    await ask(fakes, "And what about Friday?");
    await waitFor(async () => (await status(page)) === "Speaking (muted)", { what: "Speaking (muted)" });
    finishAnswer(fakes, "Friday is for reviews.");

    const saved = () => app.invoke("list_messages", { conversationId: conversation.id });
    await waitFor(async () => (await saved()).length === 4, { what: "four saved messages" });
    assert.deepEqual(
      (await saved()).map((m) => [m.role, m.content]),
      [
        ["user", "Can you plan my week?"],
        ["assistant", "Monday is for deep work."],
        ["user", "And what about Friday?"],
        ["assistant", "Friday is for reviews."],
      ],
    );
    const times = (await saved()).map((m) => m.createdAt);
    assert.ok(times.every((t, i) => i === 0 || t > times[i - 1]), `strictly increasing times: ${times}`);
    await page.getByTestId("talk-usage").filter({ hasText: "~$0.33 · 2 turns" }).waitFor();

    // The back end's length limit, told as the back end tells it.
    await page.evaluate((text) =>
      window.__quenza.invoke("plugin:event|emit", {
        event: "realtime-event",
        payload: { type: "session_ended", phase: "idle", text, message: "max_duration" },
      }), ENDED);
    await page.getByTestId("talk-ended").filter({ hasText: ENDED }).waitFor();
    assert.equal(await page.getByTestId("talk-button").getAttribute("title"), "Start Talk");
    await waitFor(() => calls.some((c) => c.cmd === "realtime_ws_stop"), { what: "realtime_ws_stop" });
    await waitFor(() => fakes.realtime.sockets.size === 0, { what: "the peer's socket closed" });
    assert.deepEqual(view.consoleErrors, []);
  },
  { skip, timeout: 120000 },
);

e2eTest(
  "a start the peer refuses falls back to classic Talk with the back end's text; a new OpenAI key clears the notice and the next start is realtime",
  async (_t, h) => {
    const { fakes, page, calls } = await talkChat(h, { wav: silenceWav() });
    fakes.realtime.refuseUpgrade = true;

    await page.getByTestId("talk-button").click();
    const refused = await waitFor(() => calls.find((c) => c.cmd === "realtime_ws_start" && c.answer), { what: "the refused start" });
    assert.equal(fakes.realtime.refused, 1);
    assert.match(refused.answer.error, /^Realtime WebSocket connect failed: /);
    await page.getByTestId("talk-overlay-mode").filter({ hasText: "Classic voice" }).waitFor();
    await page.getByTestId("talk-orb-label").filter({ hasText: /^Listening$/ }).waitFor();
    await page.getByTestId("talk-overlay-expand").click();
    assert.equal(await page.getByTestId("talk-fallback").textContent(), FALLBACK + refused.answer.error);
    assert.equal(await page.getByTestId("talk-dock").getAttribute("data-talk-mode"), "classic");
    await page.getByTestId("talk-button").click();
    await page.getByTestId("talk-button").and(page.getByTitle("Start Talk")).waitFor();
    assert.equal(calls.filter((c) => c.cmd === "realtime_ws_start").length, 1);

    // A new key: the notice goes and realtime gets another try.
    fakes.realtime.refuseUpgrade = false;
    await page.getByTestId("open-settings").click();
    await page.getByRole("dialog", { name: "Settings" }).waitFor();
    await page.getByTestId("settings-tab-providers").click();
    await page.getByTestId("field-openaiApiKey").fill("sk-e2e-new");
    await page.getByTestId("save-settings").click();
    await page.getByTestId("save-settings").filter({ hasText: "Saved!" }).waitFor();
    await page.getByRole("button", { name: "Close settings", exact: true }).click();
    await page.getByTestId("settings-view").waitFor({ state: "hidden" });
    assert.equal(await page.getByTestId("talk-fallback").count(), 0);
    assert.equal(await page.getByTestId("talk-dock").getAttribute("data-talk-mode"), "realtime");

    await page.getByTestId("talk-button").click();
    await page.getByTestId("talk-overlay-mode").filter({ hasText: "Realtime" }).waitFor();
    const again = await waitFor(() => calls.filter((c) => c.cmd === "realtime_ws_start" && c.answer)[1], { what: "the second start" });
    assert.deepEqual(again.answer, { ok: null });
    await waitFor(() => fakes.realtime.received("session.update").length === 1, { what: "a realtime session at the peer" });
    await page.getByTestId("talk-overlay-stop").click();
    await waitFor(() => fakes.realtime.sockets.size === 0, { what: "the peer's socket closed" });
  },
  { skip, timeout: 120000 },
);
