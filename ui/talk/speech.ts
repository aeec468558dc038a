// Speech output of answers: the back end's voice first (it speaks on the
// machine that runs the app), the web view's own speech synthesis when that
// fails. Speech is never essential, so failures end in `onError`, not throws.
import { talkCommands } from "./commands";
import { codePoints, cutCodePoints } from "../util/text";

export type SpeechEngine = "os" | "openai";

export interface SpeakAloudOptions {
  maxLen?: number;
  engine?: SpeechEngine | null;
  fast?: boolean;
  rate?: number;
  onEnd?: () => void;
  onError?: (err: unknown) => void;
}

const DEFAULT_MAX_LEN = 500;
const DEFAULT_RATE = 1.02;
// A web view that knows no voices yet speaks anyway after this long.
const VOICE_WAIT_MS = 400;

const FEMALE_HINTS = [
  "samantha", "karen", "victoria", "moira", "fiona", "tessa", "veena", "kathy", "zira", "susan", "hazel",
  "female", "woman", "girl",
];
const MALE_HINTS = [
  "alex", "daniel", "fred", "tom", "ralph", "bruce", "jorge", "juan", "david", "mark", "george", "male",
  "man", "boy",
];

function synthesis(): SpeechSynthesis | null {
  return typeof globalThis.speechSynthesis === "object" && globalThis.speechSynthesis !== null
    ? globalThis.speechSynthesis
    : null;
}

export function hasWebSpeech(): boolean {
  return synthesis() !== null && typeof globalThis.SpeechSynthesisUtterance === "function";
}

export function cleanForSpeech(text: string): string {
  return text
    .replace(/```[\s\S]*?```/g, " ")
    .replace(/`[^`]*`/g, " ")
    .replace(/!\[[^\]]*\]\([^)]*\)/g, " ")
    .replace(/\[[^\]]*\]\([^)]*\)/g, " ")
    .replace(/^#{1,6}[ \t]*/gm, "")
    .replace(/[*_~|>#-]+/g, " ")
    .replace(/\s+/g, " ")
    .trim();
}

// Cuts at the last sentence end of the cut when that keeps most of it,
// otherwise hard at maxLen; counted in code points.
export function shortenForSpeech(text: string, maxLen: number): string {
  const clean = cleanForSpeech(text);
  if (codePoints(clean).length <= maxLen) return clean;
  let cut = cutCodePoints(clean, maxLen);
  const end = Math.max(cut.lastIndexOf(". "), cut.lastIndexOf("! "), cut.lastIndexOf("? "));
  if (end >= 0 && codePoints(cut.slice(0, end)).length > 0.45 * maxLen) cut = cut.slice(0, end + 1);
  return `${cut.trim()} …`;
}

export function pickSystemVoice(gender: string): SpeechSynthesisVoice | null {
  const voices = synthesis()?.getVoices() ?? [];
  const wanted = gender === "female" ? FEMALE_HINTS : MALE_HINTS;
  const other = gender === "female" ? MALE_HINTS : FEMALE_HINTS;
  let best: SpeechSynthesisVoice | null = null;
  let bestScore = -Infinity;
  for (const voice of voices) {
    const key = `${voice.name} ${voice.voiceURI}`.toLowerCase();
    let score = 0;
    if (voice.lang.toLowerCase().startsWith("en")) score += 10;
    if (voice.localService) score += 3;
    for (const hint of wanted) if (key.includes(hint)) score += 20;
    for (const hint of other) if (key.includes(hint)) score -= 15;
    if (score > bestScore) {
      best = voice;
      bestScore = score;
    }
  }
  return best;
}

function webSpeak(text: string, gender: string, options: SpeakAloudOptions): void {
  const synth = synthesis()!;
  synth.cancel();
  let spoken = false;
  const speak = () => {
    if (spoken) return;
    spoken = true;
    synth.removeEventListener?.("voiceschanged", speak);
    const utterance = new SpeechSynthesisUtterance(text);
    utterance.rate = options.rate ?? DEFAULT_RATE;
    utterance.pitch = gender === "female" ? 1.05 : 0.92;
    const voice = pickSystemVoice(gender);
    if (voice) utterance.voice = voice;
    utterance.onend = () => options.onEnd?.();
    utterance.onerror = (event) => options.onError?.(event);
    synth.speak(utterance);
  };
  if (synth.getVoices().length > 0) {
    speak();
    return;
  }
  synth.addEventListener?.("voiceschanged", speak);
  setTimeout(() => {
    if (!synth.speaking) speak();
  }, VOICE_WAIT_MS);
}

// The page always has the app's bridge, so the back end's voice is tried
// first; the returned promise ends when the back end has played the speech,
// or as soon as the web view has been handed the utterance.
export async function speakAloud(text: string, gender: string, options: SpeakAloudOptions = {}): Promise<void> {
  const spoken = shortenForSpeech(text, options.maxLen ?? DEFAULT_MAX_LEN);
  if (spoken === "") {
    options.onEnd?.();
    return;
  }
  const engine = options.engine ?? (options.fast ? "os" : null);
  try {
    await talkCommands.speakText(spoken, gender, { fast: options.fast ?? null, engine });
  } catch (err) {
    if (hasWebSpeech()) webSpeak(spoken, gender, options);
    else options.onError?.(err);
    return;
  }
  options.onEnd?.();
}

export function stopAllSpeech(): void {
  talkCommands.stopSpeaking().catch(() => {});
  synthesis()?.cancel();
}
