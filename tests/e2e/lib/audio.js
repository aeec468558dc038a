// The spoken sample that Chromium's fake microphone plays.
import { execFileSync } from "node:child_process";
import { existsSync, renameSync } from "node:fs";
import { outputPath } from "./paths.js";

// Silence after the words: the fake microphone plays the file in a loop, and
// a spoken question ends only after a pause.
const TRAILING_SILENCE_S = "1.2";

/**
 * Speaks the text with espeak-ng and converts it with sox to 48 kHz mono
 * 16-bit WAV followed by a pause; made once per text and run.
 * @param {string} [text]
 */
export function speechWav(text = "What is in my knowledge base?") {
  const name = text.toLowerCase().replace(/[^a-z0-9]+/g, "-").slice(0, 40);
  const wav = outputPath("media", `${name}.paused.wav`);
  if (existsSync(wav)) return wav;
  const raw = outputPath("media", `${name}.raw.wav`);
  execFileSync("espeak-ng", ["-v", "en-us", "-s", "150", "-w", raw, text], { stdio: "ignore" });
  const tmp = `${wav}.tmp.wav`;
  execFileSync("sox", [raw, "-r", "48000", "-c", "1", "-b", "16", tmp, "pad", "0", TRAILING_SILENCE_S], { stdio: "ignore" });
  renameSync(tmp, wav);
  return wav;
}

/**
 * A few seconds of silence in the same format, for a microphone that hears
 * nothing.
 * @param {number} [seconds]
 */
export function silenceWav(seconds = 3) {
  const wav = outputPath("media", `silence-${seconds}s.wav`);
  if (existsSync(wav)) return wav;
  const tmp = `${wav}.tmp.wav`;
  execFileSync("sox", ["-n", "-r", "48000", "-c", "1", "-b", "16", tmp, "trim", "0", String(seconds)], { stdio: "ignore" });
  renameSync(tmp, wav);
  return wav;
}
