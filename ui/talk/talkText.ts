// The words and the orb's look for a talk, shared by the talk dock, the talk
// overlay and the floating talk-orb window. Pure: every input is passed in.
import { isMicrophoneProblem } from "./microphone";
import type { TalkPhase } from "./talkState";

export type TalkMode = "realtime" | "classic";

function has(interim: string, needle: string): boolean {
  return interim.toLowerCase().includes(needle);
}

// A knowledge or web look-up is under way.
export function isLookingUp(interim: string): boolean {
  return has(interim, "looking up") || has(interim, "searching the public web");
}

// The interim asks the user to hold the talk key.
function asksToHold(interim: string): boolean {
  return has(interim, "push-to-talk") || has(interim, "hold");
}

export interface TalkStatusInput {
  active: boolean;
  phase: TalkPhase;
  interim: string;
  outputMuted: boolean;
  talkMode: TalkMode;
  readSpeaking?: boolean;
  readMode?: boolean;
  planningMode?: boolean;
  error?: string | null;
}

// The status line of the talk dock.
export function talkStatus(s: TalkStatusInput): string {
  if (s.readSpeaking) return "Reading aloud…";
  // A talk that could not start does not read as ready until the next start.
  if (!s.active && s.phase === "error") return isMicrophoneProblem(s.error ?? null) ? "Microphone unavailable" : "Voice error";
  if (!s.active) {
    if (s.planningMode) return "Plan mode · build asks become grounded plans";
    if (s.readMode) return "Read mode · replies spoken aloud";
    return s.talkMode === "realtime" ? "Quenza Voice ready" : "Voice ready";
  }
  if (has(s.interim, "looking up")) return "Looking up knowledge…";
  if (has(s.interim, "reconnecting")) return "Reconnecting…";
  switch (s.phase) {
    case "loading":
      return "Connecting…";
    case "listening":
      return asksToHold(s.interim) ? s.interim || "Hold Speak" : "Listening…";
    case "thinking":
      return "Thinking…";
    case "speaking":
      return s.outputMuted ? "Speaking (muted)" : "Speaking…";
    case "unsupported":
      return "Voice unavailable";
    case "error":
      return "Voice error";
    default:
      return "Starting…";
  }
}

export interface OrbLabelInput {
  phase: TalkPhase;
  interim: string;
  outputMuted: boolean;
}

// The one-line label under the orb (overlay and talk-orb window).
export function orbStatusLabel(s: OrbLabelInput): string {
  if (isLookingUp(s.interim)) return s.interim || "Looking up…";
  switch (s.phase) {
    case "loading":
      return "Connecting…";
    case "listening":
      return asksToHold(s.interim) ? s.interim || "Hold Speak" : "Listening";
    case "thinking":
      return s.interim || "Thinking";
    case "speaking":
      return s.outputMuted ? "Speaking (muted)" : "Speaking";
    case "error":
      return "Something went wrong";
    default:
      return "Talk";
  }
}

// How the orb looks: its colour family, what its outer ring does and how
// large its core is drawn.
export type OrbTone = "error" | "busy" | "speaking" | "ready";
export type OrbRing = "ping" | "pulse" | "still";

export interface OrbLook {
  tone: OrbTone;
  ring: OrbRing;
  coreScale: number;
  // Tailwind gradient classes of the tone.
  gradient: string;
}

const GRADIENTS: Record<OrbTone, string> = {
  error: "from-red-500 to-orange-500",
  busy: "from-sky-400 to-cyan-400",
  speaking: "from-emerald-400 to-teal-400",
  ready: "from-primary to-sky-400",
};

export function orbLook(phase: TalkPhase, interim: string): OrbLook {
  const lookingUp = isLookingUp(interim);
  const busy = phase === "thinking" || lookingUp;
  const tone: OrbTone =
    phase === "error" ? "error" : busy ? "busy" : phase === "speaking" ? "speaking" : "ready";
  const ring: OrbRing = busy || phase === "speaking" ? "pulse" : phase === "listening" ? "ping" : "still";
  const coreScale = phase === "speaking" ? 1.05 : busy ? 1.02 : 1;
  return { tone, ring, coreScale, gradient: GRADIENTS[tone] };
}
