// A page for the Chromium render benchmark (tests/e2e/bench): it renders one
// assistant answer as it grows, chunk by chunk, the way the chat view shows a
// streamed answer, and times each synchronous render and commit; and it opens
// one long finished answer, timing its first screen, the drawing of all of
// it and the longest task meanwhile, beside the same answer drawn in one
// piece.
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import "../../../index.css";
import { MarkdownPart } from "../Markdown";
import { MessageView } from "../MessageView";

export interface RenderTimes {
  // One entry per chunk: the render of the answer so far while it streams.
  chunkMs: number[];
  // The render of the whole answer once it has finished streaming.
  finalMs: number;
}

export interface LongAnswerTimes {
  // The first render and commit.
  firstRenderMs: number;
  // From the start to the first frame painted after it.
  firstScreenMs: number;
  // From the start until every heading of the answer is on the page.
  completeMs: number;
  // The longest task of the page's thread meanwhile (long tasks only).
  longestTaskMs: number;
}

const root = createRoot(document.getElementById("root")!);

function show(content: string, streaming: boolean): number {
  const message = { id: "a1", conversationId: "c1", role: "assistant" as const, content, createdAt: "2026-01-01T00:00:00Z", streaming };
  const start = performance.now();
  flushSync(() => root.render(<MessageView message={message} />));
  return performance.now() - start;
}

function run(chunks: string[]): RenderTimes {
  flushSync(() => root.render(null));
  let text = "";
  const chunkMs = chunks.map((chunk) => {
    text += chunk;
    return show(text, true);
  });
  const finalMs = show(text, false);
  return { chunkMs, finalMs };
}

const nextFrame = () => new Promise<number>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now()))));

// Opens a finished answer of `text` with `headings` level-two headings, as
// the chat view draws it (`inOnePiece` false) or in one piece.
async function openLong(text: string, headings: number, inOnePiece: boolean): Promise<LongAnswerTimes> {
  flushSync(() => root.render(null));
  await nextFrame();
  let longestTaskMs = 0;
  const observer = new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) longestTaskMs = Math.max(longestTaskMs, entry.duration);
  });
  observer.observe({ type: "longtask" });
  const message = { id: "a1", conversationId: "c1", role: "assistant" as const, content: text, createdAt: "2026-01-01T00:00:00Z", streaming: false };
  const start = performance.now();
  flushSync(() => root.render(inOnePiece ? <MarkdownPart text={text} streaming={false} /> : <MessageView message={message} />));
  const firstRenderMs = performance.now() - start;
  const firstScreenMs = (await nextFrame()) - start;
  const container = document.getElementById("root")!;
  while (container.querySelectorAll("h2").length < headings) await new Promise((resolve) => setTimeout(resolve, 20));
  const completeMs = performance.now() - start;
  await nextFrame();
  observer.disconnect();
  return { firstRenderMs, firstScreenMs, completeMs, longestTaskMs };
}

declare global {
  interface Window {
    __renderAnswer?: (chunks: string[]) => RenderTimes;
    __openLongAnswer?: (text: string, headings: number, inOnePiece: boolean) => Promise<LongAnswerTimes>;
  }
}
window.__renderAnswer = run;
window.__openLongAnswer = openLong;
