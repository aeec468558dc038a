// The phrase rules of spoken input: a voice command that mutes or unmutes the
// spoken replies, a patience phrase (the user only says they are waiting),
// and junk that a speech recogniser makes of noise or silence. Pure; only
// ASCII letters count as letters.

export const mutePhrases = [
  "stop talking", "stop speaking", "stop", "mute", "mute yourself", "be quiet", "quiet", "silence",
  "pause", "pause talking", "please stop", "please mute", "shut up", "enough", "hold on", "wait stop",
];

export const unmutePhrases = [
  "start talking", "start speaking", "unmute", "unmute yourself", "continue", "resume", "keep talking",
  "talk again", "speak again", "you can talk", "you can speak", "speak please", "talk please", "go ahead",
  "continue talking", "resume talking",
];

export const patiencePhrases = [
  "ok", "okay", "k", "alright", "all right", "sure", "yep", "yeah", "waiting", "still waiting",
  "take your time", "no rush", "whenever", "when ready", "go on", "keep going", "continue please", "huh",
  "hmm", "i m waiting", "im waiting", "i am waiting", "i m waiting for you", "im waiting for you",
  "i am waiting for you",
];

export const voiceStopWords = [
  "the", "a", "an", "and", "or", "but", "if", "of", "to", "for", "in", "on", "at", "by", "with", "from",
  "as", "is", "are", "was", "were", "be", "been", "am", "do", "does", "did", "can", "could", "would",
  "should", "will", "just", "so", "then", "that", "this", "these", "those", "it", "its", "you", "your",
  "me", "my", "we", "our", "i", "please", "about", "what", "why", "how", "who", "when", "where", "which",
];

const danglingEndings = ["the", "a", "an", "of", "to", "for", "in", "on", "and", "or", "with"];

const shortAnswers = [
  "yes", "yeah", "yep", "no", "nope", "hello", "hi", "hey", "what", "why", "how", "who", "help", "repeat",
  "again",
];

const MUTE_PATTERN =
  /^(?:please\s+)?(?:stop|stop talking|stop speaking|mute|mute yourself|be quiet|quiet|silence|pause|pause talking|shut up|enough|hold on)$/;
const UNMUTE_PATTERN =
  /^(?:please\s+)?(?:start|start talking|start speaking|unmute|unmute yourself|continue|continue talking|resume|resume talking|keep talking|talk again|speak again|you can talk|you can speak|speak please|talk please|go ahead)$/;
const NOISE_PATTERN =
  /^(?:thanks?(?: you)?(?: for watching)?\.?|thank you\.?|subtitles?(?:\s*by .*)?\.?|[[(]\s*music\s*[\])]|um+|uh+|ah+|hmm+|mm+|the|a|an|and|or|so|to|of|is|it)$/i;

const STOP_WORDS = new Set(voiceStopWords);

function collapse(text: string): string {
  return text.replace(/\s+/g, " ").trim();
}

export function normalizeCommandText(text: string): string {
  return collapse(text.toLowerCase().replace(/[.!?,;:'"]+/g, " "));
}

function words(n: string): string[] {
  return n === "" ? [] : n.split(" ");
}

export function parseVoiceCommand(text: string): "mute" | "unmute" | null {
  const n = normalizeCommandText(text);
  if (n === "" || words(n).length > 6) return null;
  if (mutePhrases.includes(n) || MUTE_PATTERN.test(n)) return "mute";
  if (unmutePhrases.includes(n) || UNMUTE_PATTERN.test(n)) return "unmute";
  return null;
}

export function isPatiencePhrase(text: string): boolean {
  const n = normalizeCommandText(text);
  if (n === "" || words(n).length > 8) return false;
  if (patiencePhrases.includes(n)) return true;
  return ["i am waiting", "i m waiting", "im waiting", "still waiting"].some((p) => n.startsWith(p));
}

function isFillerOnly(t: string): boolean {
  const pieces = t
    .split(/\s+/)
    .map((p) => p.replace(/[^A-Za-z0-9_-]/g, "").toLowerCase())
    .filter((p) => p !== "");
  if (pieces.length === 0) return true;
  if (pieces.every((p) => STOP_WORDS.has(p))) return true;
  return danglingEndings.includes(pieces[pieces.length - 1]);
}

function isMeaningfulWord(w: string): boolean {
  const v = w.replace(/\.+$/, "").toLowerCase();
  if (STOP_WORDS.has(v)) return false;
  if (/^[A-Za-z][A-Za-z0-9_-]{1,48}$/.test(w)) {
    const letters = w.replace(/[^A-Za-z]/g, "");
    const acronym = letters.length >= 2 && letters.length <= 12 && letters === letters.toUpperCase();
    if (/[-_]/.test(w) || acronym || w.length >= 4) return true;
  }
  const m = /^([A-Za-z]+)\.?$/.exec(w);
  return m !== null && shortAnswers.includes(m[1].toLowerCase());
}

export function isJunkUtterance(text: string): boolean {
  const t = collapse(text);
  if (t === "" || !/[A-Za-z]/.test(t) || t.length < 2 || NOISE_PATTERN.test(t) || isFillerOnly(t)) return true;
  if (!t.includes(" ")) {
    if (isMeaningfulWord(t)) return false;
    return t.length < 4;
  }
  return false;
}
