// Talk on a machine without a microphone, and with the microphone refused,
// in real Chromium against the real app: the dock says what is wrong in
// words the user can act on, the Talk button does not read as ready, the
// preparing line goes, and a realtime talk neither falls back to classic
// Talk nor leaves its session open.
import assert from "node:assert/strict";
import { e2eTest, waitFor } from "../lib/index.js";
import { chatWorkspace, openChat } from "../lib/chat.js";
import { talkChat } from "../lib/talk.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

const NO_MICROPHONE = "No microphone found — connect one or allow access";
const REFUSED = "Microphone permission denied. Allow mic access for Quenza in System Settings.";

// Presses Talk and waits for its error line; gives what the dock shows then.
async function talkFails(page, expected) {
  const dock = page.getByTestId("talk-dock");
  await dock.getByTestId("talk-button").click();
  await dock.getByTestId("talk-error").getByText(expected, { exact: true }).waitFor();
  return {
    dock: await dock.textContent(),
    status: await dock.getByTestId("talk-status").textContent(),
    enabled: await dock.getByTestId("talk-button").isEnabled(),
  };
}

for (const [microphone, expected] of [
  ["none", NO_MICROPHONE],
  ["refused", REFUSED],
]) {
  e2eTest(
    `classic Talk with the microphone ${microphone === "none" ? "missing" : "refused"}: "${expected}", the button not ready, no preparing line`,
    async (_t, h) => {
      const { app, conversation } = await chatWorkspace(h, { settings: { openai_api_key: "sk-e2e", realtime_talk: "false" } });
      const view = await h.openPage(app.url, { microphone });
      await openChat(h, app, conversation, view);
      const shown = await talkFails(view.page, expected);
      assert.equal(shown.status, "Microphone unavailable");
      assert.equal(shown.enabled, true, "Talk can be tried again once a microphone is there");
      for (const gone of ["Preparing voice engine…", "Voice ready", "Requested device not found", "Permission denied"]) {
        assert.ok(!shown.dock.includes(gone), `the dock still shows "${gone}": ${shown.dock}`);
      }
    },
    { skip },
  );
}

e2eTest(
  "realtime Talk without a microphone says so, stays realtime (no fall-back to classic) and closes the session it opened",
  async (_t, h) => {
    const { page, calls } = await talkChat(h, { microphone: "none" });
    const shown = await talkFails(page, NO_MICROPHONE);
    assert.equal(shown.status, "Microphone unavailable");
    assert.ok(!shown.dock.includes("Realtime unavailable"), shown.dock);
    assert.equal(await page.getByTestId("talk-dock").getAttribute("data-talk-mode"), "realtime");
    await waitFor(() => calls.some((c) => c.cmd === "realtime_ws_stop" && c.answer?.ok !== undefined), {
      what: "the realtime session to be stopped",
    });
    const started = calls.findIndex((c) => c.cmd === "realtime_ws_start");
    assert.ok(started >= 0 && started < calls.findIndex((c) => c.cmd === "realtime_ws_stop"));
  },
  { skip },
);
