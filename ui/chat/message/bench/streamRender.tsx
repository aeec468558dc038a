// A page for the Chromium render benchmark (tests/e2e/bench): it renders one
// assistant answer as it grows, chunk by chunk, the way the chat view shows a
// streamed answer, and times each synchronous render and commit.
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import "../../../index.css";
import { MessageView } from "../MessageView";

export interface RenderTimes {
  // One entry per chunk: the render of the answer so far while it streams.
  chunkMs: number[];
  // The render of the whole answer once it has finished streaming.
  finalMs: number;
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

declare global {
  interface Window {
    __renderAnswer?: (chunks: string[]) => RenderTimes;
  }
}
window.__renderAnswer = run;
