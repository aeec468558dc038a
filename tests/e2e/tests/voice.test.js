// Voice commands from the page against the real back end and the fakes: the
// realtime talk's start, dictation and speech output.
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { e2eTest, pageReady, processesUsingHome, waitFor } from "../lib/index.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

e2eTest(
  "a realtime talk starts against the realtime peer and reports its phases",
  async (_t, h) => {
    const fakes = await h.startFakes();
    const app = await h.startApp({ fakes });
    await app.invoke("save_setting", { key: "openai_api_key", value: "sk-e2e" });
    const view = await h.openPage(app.url);
    await pageReady(view.page);
    const result = await view.page.evaluate(async () => {
      const phases = [];
      const off = await window.__quenza.subscribe("realtime-event", (e) => phases.push(e.payload ?? e));
      const value = await window.__quenza.commandApi.realtimeWsStart("p1");
      const deadline = Date.now() + 10000;
      while (phases.length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      await window.__quenza.commandApi.realtimeWsStop();
      if (typeof off === "function") off();
      return { value, phases };
    });
    assert.equal(result.value, null);
    assert.deepEqual(
      result.phases.slice(0, 2).map((p) => p.text),
      ["Connecting to OpenAI Realtime…", "Listening… speak naturally"],
    );
    await waitFor(() => fakes.realtime.messages.length > 0, { what: "session.update" });
    assert.equal(fakes.realtime.messages[0].type, "session.update");
    assert.equal(fakes.realtime.messages[0].session.model, "gpt-realtime");
  },
  { skip },
);

e2eTest(
  "dictation and speech output reach the OpenAI fakes",
  async (_t, h) => {
    const fakes = await h.startFakes();
    const sink = mkdtempSync(join(tmpdir(), "quenza-sink-"));
    const app = await h.startApp({ fakes, env: { QUENZA_SPEECH_SINK: sink } });
    await app.invoke("save_setting", { key: "openai_api_key", value: "sk-e2e" });
    const view = await h.openPage(app.url);
    await pageReady(view.page);
    const outcome = await view.page.evaluate(async () => {
      const api = window.__quenza.commandApi;
      const text = await api.transcribeAudio(new Uint8Array(400), "audio/webm;codecs=opus");
      const short = await api.transcribeAudio(new Uint8Array(10)).then(
        () => "resolved",
        (e) => String(e?.message ?? e),
      );
      const spoken = await api.speakText("Hello", "female");
      return { text, short, spoken };
    });
    assert.equal(outcome.text, "What is in my knowledge base?");
    assert.equal(outcome.short, "audio_too_short");
    assert.equal(outcome.spoken, null);
    assert.equal(fakes.openai.received("/v1/audio/speech").length, 1);
    assert.equal(fakes.openai.received("/v1/audio/transcriptions").length, 1);
    assert.equal(readdirSync(sink).filter((f) => f.endsWith(".mp3")).length, 1);
    // Nothing the speech started (voice or player) outlives the app.
    await app.stop();
    await waitFor(() => processesUsingHome(app.home).length === 0, { what: "no process left of the app" });
    rmSync(sink, { recursive: true, force: true });
  },
  { skip },
);
