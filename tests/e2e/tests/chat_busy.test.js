// One turn at a time, from the very first moment of a send, in real Chromium
// against the real app: while the question of a send is still being saved
// (held here at the bridge, as a slow disk would), the composer takes no
// second question, so no second turn starts beside the first and reads its
// streamed answer.
import assert from "node:assert/strict";
import { e2eTest, FAKE_ANSWER } from "../lib/index.js";
import { openaiChatWorkspace, openChat, sendTyped } from "../lib/chat.js";

const skip = process.env.QUENZA_BINARY ? false : "QUENZA_BINARY is not set (scripts/test sets it to build/debug/quenza)";

// Holds the first save of a question at the bridge until the returned
// release is called; `held` resolves once it is held.
async function holdFirstQuestionSave(page) {
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  let heldNow;
  const held = new Promise((resolve) => (heldNow = resolve));
  let once = false;
  await page.route("**/ipc", async (route) => {
    const body = route.request().postDataJSON();
    if (!once && body?.cmd === "save_message" && body.args?.message?.role === "user") {
      once = true;
      heldNow();
      await gate;
    }
    await route.continue();
  });
  return { held, release };
}

e2eTest(
  "the composer is closed from the moment of a send: one question and one answer, and the next send after it goes through",
  async (_t, h) => {
    const { app, conversation } = await openaiChatWorkspace(h);
    const view = await openChat(h, app, conversation);
    const { page } = view;
    const { held, release } = await holdFirstQuestionSave(page);

    await sendTyped(page, "What runs at night?");
    await held;
    assert.equal(await page.getByTestId("composer-input").isDisabled(), true, "the composer still takes a question before the first is saved");
    assert.equal(await page.getByTestId("composer-send").isDisabled(), true);
    release();
    await page.locator("[data-testid=message][data-role=assistant][data-streaming=false]").getByText(FAKE_ANSWER).waitFor();
    await page.unrouteAll({ behavior: "wait" });

    await sendTyped(page, "And in the morning?");
    await page.locator("[data-testid=message][data-role=assistant][data-streaming=false]").nth(1).getByText(FAKE_ANSWER).waitFor();
    const saved = await app.invoke("list_messages", { conversationId: conversation.id });
    assert.deepEqual(
      saved.map((m) => [m.role, m.content]),
      [
        ["user", "What runs at night?"],
        ["assistant", FAKE_ANSWER],
        ["user", "And in the morning?"],
        ["assistant", FAKE_ANSWER],
      ],
    );
  },
  { skip },
);
