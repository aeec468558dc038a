// Helpers of the benchmarks under bench/: sample summaries and the report
// each one prints and keeps in the output folder.
import { writeFileSync } from "node:fs";
import { outputPath } from "./paths.js";

/** Count, median, 95th percentile and maximum of a list of milliseconds. */
export function summary(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { n: sorted.length, medianMs: +at(0.5).toFixed(3), p95Ms: +at(0.95).toFixed(3), maxMs: +sorted.at(-1).toFixed(3) };
}

/** Prints the report as JSON and writes it to output/<name>.json. */
export function writeReport(name, report) {
  const text = `${JSON.stringify(report, null, 2)}\n`;
  writeFileSync(outputPath(`${name}.json`), text);
  process.stdout.write(text);
}
