// What the realtime talk tests watch in the page: the commands it sends over
// /ipc, and, counted inside the page itself, the microphone buffers the
// capture node delivers and the audio appends sent for them. Both counters
// run on the page's thread in the order the buffers arrive, so "no append
// over the next N buffers" is exact, whatever the machine's load.

import { chatWorkspace, openChat } from "./chat.js";

// Runs before the page's own scripts; it only watches, every call goes on
// to the real fetch and the real audio node.
export const TALK_SPY = () => {
  const spy = { buffers: 0, appends: 0 };
  window.__talkSpy = spy;
  const realFetch = window.fetch.bind(window);
  window.fetch = (input, init) => {
    const body = init?.body;
    if (typeof body === "string" && body.startsWith('{"cmd":"realtime_ws_append_audio"')) spy.appends += 1;
    return realFetch(input, init);
  };
  const Node = window.AudioWorkletNode;
  if (typeof Node === "function") {
    window.AudioWorkletNode = class extends Node {
      constructor(...args) {
        super(...args);
        this.port.addEventListener("message", () => {
          spy.buffers += 1;
        });
      }
    };
  }
};

/** The page's counters now. */
export const talkSpy = (page) => page.evaluate(() => ({ ...window.__talkSpy }));

/**
 * Appends the page sends over the next `buffers` microphone buffers
 * (counted from now).
 */
export async function appendsOverBuffers(page, buffers) {
  const before = await talkSpy(page);
  await page.waitForFunction((n) => window.__talkSpy.buffers >= n, before.buffers + buffers);
  const after = await talkSpy(page);
  return after.appends - before.appends;
}

/** Waits until the page has sent at least one more append than it had. */
export async function nextAppend(page) {
  const before = await talkSpy(page);
  await page.waitForFunction((n) => window.__talkSpy.appends > n, before.appends);
}

/**
 * The commands the page sends over /ipc, in order, each with its answer
 * once it came ({ok} or {error}).
 */
export function recordIpc(page) {
  const calls = [];
  const byRequest = new Map();
  page.on("request", (req) => {
    if (!req.url().endsWith("/ipc") || req.method() !== "POST") return;
    try {
      const call = { ...req.postDataJSON(), answer: undefined };
      calls.push(call);
      byRequest.set(req, call);
    } catch {
      // not a command
    }
  });
  page.on("response", async (res) => {
    const call = byRequest.get(res.request());
    if (!call) return;
    byRequest.delete(res.request());
    try {
      call.answer = await res.json();
    } catch {
      call.answer = { error: `unreadable answer ${res.status()}` };
    }
  });
  return calls;
}

// A tenth of a second of a quiet 440 Hz tone as the peer's answer audio:
// 24 kHz little-endian 16-bit PCM in Base64.
export function toneBase64(samples = 2400) {
  const pcm = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) pcm.writeInt16LE(Math.round(3000 * Math.sin((2 * Math.PI * 440 * i) / 24000)), i * 2);
  return pcm.toString("base64");
}

/**
 * The chat workspace with an OpenAI key, and the page (watched by TALK_SPY,
 * its /ipc commands recorded) with the conversation open.
 * @param {import('./harness.js').Harness} h
 * @param {{wav?: string}} [pageOptions]
 */
export async function talkChat(h, pageOptions = {}) {
  const fakes = await h.startFakes();
  const { app, conversation } = await chatWorkspace(h, { settings: { openai_api_key: "sk-e2e" } });
  const view = await h.openPage(app.url, { initScript: TALK_SPY, ...pageOptions });
  const calls = recordIpc(view.page);
  await openChat(h, app, conversation, view);
  return { fakes, app, conversation, view, page: view.page, calls };
}
