// A chat turn through the real app and page: the time from pressing Enter to
// the first visible answer text (the fake OpenAI answers at once), and the
// cost of 2,000 line chunks emitted to the open answer (total, per chunk,
// and the frame gaps while they render). Prints one JSON report and writes
// it to output/send-bench.json.
import { openPage, settleLeftovers, startApp, startFakes, waitFor } from "../lib/index.js";
import { summary, writeReport } from "../lib/bench.js";
import { holdCompletions, openaiChatWorkspace, openChat } from "../lib/chat.js";

const ROUNDS = Number(process.env.BENCH_SEND_ROUNDS ?? 10);
const CHUNKS = Number(process.env.BENCH_MAX_CHUNKS ?? 2000);

const fakes = await startFakes();
const starter = {
  startApp: (options) => startApp({ fakes, ...options }),
  openPage: (url) => openPage(url, { trace: false }),
};
const { app, conversation } = await openaiChatWorkspace(starter);
const view = await openChat(starter, app, conversation);
const { page } = view;
const finished = (n) =>
  page.waitForFunction(
    (count) => document.querySelectorAll("[data-testid=message][data-role=assistant][data-streaming=false]").length === count,
    n,
    { timeout: 120000 },
  );

try {
  const box = page.getByTestId("composer-input");
  const firstVisible = [];
  for (let i = 0; i < ROUNDS; i++) {
    // Each question is new, so no answer comes from the cache.
    await box.fill(`Question ${i}: which release windows does the billing deploy use?`);
    await page.evaluate((index) => {
      window.__sendBench = new Promise((resolve) => {
        let pressed = null;
        const onKey = (e) => {
          if (e.key === "Enter" && !e.shiftKey) pressed = performance.now();
        };
        document.addEventListener("keydown", onKey, { capture: true });
        const observer = new MutationObserver(() => {
          const answers = document.querySelectorAll("[data-testid=message][data-role=assistant]");
          const text = answers[index]?.querySelector("[data-testid=message-content]")?.textContent ?? "";
          if (pressed !== null && text.trim() !== "") {
            observer.disconnect();
            document.removeEventListener("keydown", onKey, { capture: true });
            resolve(performance.now() - pressed);
          }
        });
        observer.observe(document.body, { childList: true, subtree: true, characterData: true });
      });
    }, i);
    await box.press("Enter");
    firstVisible.push(await page.evaluate(() => window.__sendBench));
    await finished(i + 1);
  }

  // One held answer that receives the emitted chunks.
  const release = holdCompletions(fakes, "Held answer.");
  await box.fill("Stream a long answer about the deploy windows.");
  await box.press("Enter");
  await waitFor(() => fakes.openai.received("/v1/chat/completions").length === ROUNDS + 1, { what: "the held request" });
  // The page watches the open answer; the chunks are emitted from here, so
  // the sender never waits for the page's rendering.
  await page.evaluate((count) => {
    const answers = document.querySelectorAll("[data-testid=message][data-role=assistant]");
    const answer = answers[answers.length - 1];
    const last = `Line ${count - 1} of the streamed answer.`;
    const gaps = [];
    let previous = performance.now();
    let framing = true;
    const frame = (now) => {
      gaps.push(now - previous);
      previous = now;
      if (framing) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    window.__chunkBench = new Promise((resolve) => {
      let first = null;
      const observer = new MutationObserver(() => {
        const text = answer.textContent;
        if (first === null && text.includes("Line 0 of the streamed answer.")) first = performance.now();
        if (text.includes(last)) {
          observer.disconnect();
          framing = false;
          resolve({ totalMs: performance.now() - first, gaps });
        }
      });
      observer.observe(answer, { childList: true, subtree: true, characterData: true });
    });
  }, CHUNKS);
  const t0 = performance.now();
  for (let n = 0; n < CHUNKS; n++) {
    await app.invoke("plugin:event|emit", { event: `claude-chunk-${conversation.id}`, payload: `Line ${n} of the streamed answer.\n` });
  }
  const sentMs = performance.now() - t0;
  const streaming = { sentMs, ...(await page.evaluate(() => window.__chunkBench)) };
  release();
  await finished(ROUNDS + 1);

  writeReport("send-bench", {
    sendToFirstVisibleChunk: summary(firstVisible),
    emittedLineChunks: {
      count: CHUNKS,
      emitMs: +streaming.sentMs.toFixed(1),
      firstToLastVisibleMs: +streaming.totalMs.toFixed(1),
      perChunkMs: +(streaming.totalMs / CHUNKS).toFixed(3),
      frameGap: summary(streaming.gaps),
    },
  });
} finally {
  await view.close();
  await app.stop();
  await fakes.close();
  await settleLeftovers([app.home]);
}
