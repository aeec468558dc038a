// The talk-orb page beside the main page in a plain browser: the two share
// only the broadcast events, which the shell delivers to every page.
import assert from "node:assert/strict";
import { e2eTest, pageReady, waitFor } from "../lib/index.js";
import { appendsOverBuffers, nextAppend, talkChat, talkSpy } from "../lib/talk.js";

// "Connecting…" shows before the orb page's event socket has subscribed, and
// a broadcast sent before that reaches nobody: the first state is sent again
// until the orb draws it (the same state each time).
async function sendUntilDrawn(send, drawn, what) {
  await waitFor(
    async () => {
      await send();
      return drawn.isVisible();
    },
    { timeoutMs: 30000, intervalMs: 250, what },
  );
}

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

e2eTest(
  "the orb page shows the main page's talk state and sends its buttons back",
  async (_t, h) => {
    const app = await h.startApp();
    const main = await h.openPage(app.url);
    await pageReady(main.page);
    await main.page.evaluate(async () => {
      window.orbCommands = [];
      await window.__quenza.subscribe("talk-orb-cmd", (e) => window.orbCommands.push(e.payload ?? e));
    });

    const orb = await h.openPage(`${app.url}&window=talk-orb`, { width: 340, height: 460 });
    const label = orb.page.getByTestId("talk-orb-label");
    await label.waitFor();
    assert.equal(await label.textContent(), "Connecting…");
    assert.equal(await orb.page.evaluate(() => document.body.classList.contains("talk-orb-window")), true);

    const publish = (payload) =>
      main.page.evaluate((p) => window.__quenza.invoke("plugin:event|emit", { event: "talk-orb-state", payload: p }), payload);
    const state = { phase: "listening", interim: "Listening…", error: null, productName: "Quenza", outputMuted: false, usageLabel: null };
    await sendUntilDrawn(
      () => publish({ ...state, talkMode: "classic", pushToTalk: false }),
      orb.page.getByText("Classic", { exact: true }),
      "the orb drawing the first state",
    );
    assert.equal(await label.textContent(), "Listening");
    assert.equal(await orb.page.getByRole("button", { name: "Mute" }).count(), 1);
    assert.equal(await orb.page.getByRole("button", { name: "PTT" }).count(), 0);

    await publish({ ...state, talkMode: "realtime", pushToTalk: true, usageLabel: "~$0.17 · 1 turn" });
    await orb.page.getByText("Realtime · ~$0.17 · 1 turn").waitFor();
    await orb.page.getByRole("button", { name: "Hold Speak" }).waitFor();
    await orb.page.keyboard.down("Space");
    await orb.page.keyboard.up("Space");
    await orb.page.getByRole("button", { name: "Mute" }).click();
    await orb.page.getByTitle("Stop Talk").click();

    const sent = () => main.page.evaluate(() => window.orbCommands);
    await waitFor(async () => (await sent()).length >= 4, { what: "the orb's commands in the main page" });
    assert.deepEqual(await sent(), [
      { type: "pttHeld", held: true },
      { type: "pttHeld", held: false },
      { type: "toggleMute" },
      { type: "stop" },
    ]);
    assert.deepEqual(orb.consoleErrors, []);
  },
  { skip },
);

e2eTest(
  "Space held in the orb page is push-to-talk for the realtime talk in the main page, until it is released",
  async (_t, h) => {
    const { fakes, app, view: main } = await talkChat(h);
    await main.page.getByTestId("talk-button").click();
    await main.page.getByTestId("talk-overlay-ptt").click();
    await main.page.getByTestId("talk-orb-label").filter({ hasText: "Push-to-talk — hold Speak" }).waitFor();
    await waitFor(() => fakes.realtime.received("session.update").length === 1, { what: "the talk at the peer" });
    assert.equal(await appendsOverBuffers(main.page, 4), 0, "push-to-talk on and nothing held");

    // Without native windows the main page opens no orb; the orb page gets
    // the talk's state through the same broadcast the main page would use.
    const orb = await h.openPage(`${app.url}&window=talk-orb`, { width: 340, height: 460 });
    await orb.page.getByTestId("talk-orb-label").filter({ hasText: "Connecting…" }).waitFor();
    await sendUntilDrawn(
      () =>
        orb.page.evaluate(() =>
          window.__quenza.invoke("plugin:event|emit", {
            event: "talk-orb-state",
            payload: {
              phase: "listening",
              interim: "Push-to-talk — hold Speak",
              error: null,
              productName: "Quenza",
              talkMode: "realtime",
              outputMuted: false,
              pushToTalk: true,
              usageLabel: null,
            },
          }),
        ),
      orb.page.getByRole("button", { name: "Hold Speak" }),
      "the orb drawing the talk state",
    );

    await orb.page.keyboard.down("Space");
    await main.page.getByTestId("talk-orb-label").filter({ hasText: "Hold to talk — speak now" }).waitFor();
    await nextAppend(main.page);
    await nextAppend(main.page);
    await orb.page.keyboard.up("Space");
    await main.page.getByTestId("talk-orb-label").filter({ hasText: "Push-to-talk — hold Speak" }).waitFor();
    assert.equal(await appendsOverBuffers(main.page, 4), 0, "nothing after the release");
    const sent = (await talkSpy(main.page)).appends;
    assert.ok(sent >= 2);
    await waitFor(() => fakes.realtime.received("input_audio_buffer.append").length === sent, {
      what: `${sent} appends at the peer`,
    });

    await main.page.getByTestId("talk-overlay-stop").click();
    await waitFor(() => fakes.realtime.sockets.size === 0, { what: "the peer's socket closed" });
    assert.deepEqual(orb.consoleErrors, []);
  },
  { skip, timeout: 120000 },
);
