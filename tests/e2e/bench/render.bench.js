// Rendering a streamed answer in Chromium: the time of each render while an
// answer of 1 k, 10 k and 100 k characters grows, given in one chunk and in
// line chunks (at most 2,000), plus the render once it has finished; and a
// finished answer of 1 MB and 5 MB opened as the chat view draws it (first
// screen, all of it, the longest task meanwhile) beside the same answer drawn
// in one piece, as the page did before it drew answers in parts. The
// answer component is the page's own, built by Vite into a bench page of its
// own; no app is needed. Prints one JSON report and writes it to
// output/render-bench.json.
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { openPage, outputPath, REPO_ROOT, tempDir } from "../lib/index.js";

const SIZES = (process.env.BENCH_SIZES ?? "1000,10000,100000").split(",").map(Number);
const MAX_CHUNKS = Number(process.env.BENCH_MAX_CHUNKS ?? 2000);
const LONG_SIZES = (process.env.BENCH_LONG_SIZES ?? "1000000,5000000").split(",").filter(Boolean).map(Number);
// BENCH_ONE_PIECE=0 leaves out the one-piece renders (28 s and more at 5 MB).
const ONE_PIECE = process.env.BENCH_ONE_PIECE !== "0";
const UI = join(REPO_ROOT, "ui");

// A model-like answer: headings, prose, lists, a table and fenced code in
// several languages, repeated up to the size and cut at a line end.
function answer(size) {
  const block = (i) =>
    [
      `## Step ${i}: the order service`,
      "",
      `The gateway forwards **checkout** calls to \`svc.orders\`, which retries twice before it gives up (see [the runbook](https://example.com/runbook/${i})).`,
      "",
      "- validate the basket",
      "- reserve the stock",
      "- [x] charge the card",
      "",
      "| field | type | note |",
      "|---|---|---|",
      `| id | uuid | row ${i} |`,
      "| total | decimal | in cents |",
      "",
      "```ts",
      `export async function submit${i}(order: Order): Promise<Receipt> {`,
      "  const stock = await reserve(order.items);",
      "  return charge(order, stock);",
      "}",
      "```",
      "",
      "```python",
      `def total_${i}(items):`,
      "    return sum(i.price * i.qty for i in items)",
      "```",
      "",
    ].join("\n");
  let text = "";
  for (let i = 1; text.length < size; i++) text += block(i);
  const cut = text.lastIndexOf("\n", size);
  return text.slice(0, cut > 0 ? cut + 1 : size);
}

// The answer's lines, grouped evenly into at most `max` chunks.
function lineChunks(text, max) {
  const lines = text.split(/(?<=\n)/);
  const per = Math.ceil(lines.length / max);
  const chunks = [];
  for (let i = 0; i < lines.length; i += per) chunks.push(lines.slice(i, i + per).join(""));
  return chunks;
}

function summary(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const total = samples.reduce((a, b) => a + b, 0);
  return { chunks: samples.length, p50Ms: +at(0.5).toFixed(2), p99Ms: +at(0.99).toFixed(2), totalMs: +total.toFixed(1) };
}

const { build, preview } = await import(pathToFileURL(join(UI, "node_modules", "vite", "dist", "node", "index.js")).href);
const outDir = tempDir("render-bench");
// The style tool reads its configuration from the working folder.
process.chdir(UI);
await build({
  configFile: join(UI, "vite.config.ts"),
  logLevel: "warn",
  build: { outDir, emptyOutDir: true, rollupOptions: { input: join(UI, "chat", "message", "bench", "streamRender.html") } },
});
const server = await preview({ configFile: join(UI, "vite.config.ts"), logLevel: "warn", build: { outDir }, preview: { port: 0, host: "127.0.0.1" } });
const address = server.resolvedUrls.local[0];
const view = await openPage(`${address}chat/message/bench/streamRender.html`, { trace: false });
try {
  await view.page.waitForFunction(() => typeof window.__renderAnswer === "function", null, { timeout: 30000 });
  const report = {};
  for (const size of SIZES) {
    const text = answer(size);
    const whole = await view.page.evaluate((chunks) => window.__renderAnswer(chunks), [text]);
    const lines = await view.page.evaluate((chunks) => window.__renderAnswer(chunks), lineChunks(text, MAX_CHUNKS));
    report[`${size / 1000}k`] = {
      characters: text.length,
      oneChunk: { renderMs: +whole.chunkMs[0].toFixed(2), finalMs: +whole.finalMs.toFixed(2) },
      lineChunks: { ...summary(lines.chunkMs), finalMs: +lines.finalMs.toFixed(2) },
    };
  }
  const round = (times) => Object.fromEntries(Object.entries(times).map(([k, v]) => [k, +v.toFixed(1)]));
  for (const size of LONG_SIZES) {
    const text = answer(size);
    const headings = text.split("\n## ").length - 1 + (text.startsWith("## ") ? 1 : 0);
    const open = (inOnePiece) => view.page.evaluate(([t, n, one]) => window.__openLongAnswer(t, n, one), [text, headings, inOnePiece]);
    const entry = { characters: text.length, inParts: round(await open(false)) };
    if (ONE_PIECE) entry.onePiece = round(await open(true));
    report[`open ${size / 1e6} MB`] = entry;
  }
  if (view.consoleErrors.length) report.consoleErrors = view.consoleErrors;
  const text = `${JSON.stringify(report, null, 2)}\n`;
  writeFileSync(outputPath("render-bench.json"), text);
  process.stdout.write(text);
} finally {
  await view.close();
  await new Promise((resolve) => server.httpServer.close(resolve));
  rmSync(outDir, { recursive: true, force: true });
}
