// The pure rules of a realtime talk: the voice asked for, the turns seeded
// into a new session, the end texts and the usage estimate.
import type { RealtimeContextTurn } from "../types";

export const SEEDED_TURNS = 8;

export function realtimeVoiceFor(realtimeVoice: string | null | undefined, gender: string): string {
  if (!realtimeVoice || realtimeVoice === "auto") return gender === "male" ? "ash" : "coral";
  return realtimeVoice;
}

// The conversation's recent turns, then this talk's own; blank ones dropped;
// the last eight kept.
export function seedTurns(contextTurns: RealtimeContextTurn[], talkTurns: RealtimeContextTurn[]): RealtimeContextTurn[] {
  return [...contextTurns, ...talkTurns]
    .map((t) => ({ role: t.role, text: t.text.trim() }))
    .filter((t) => t.text !== "")
    .slice(-SEEDED_TURNS);
}

export function sessionEndText(reason: string, maxMins: number): string {
  if (reason === "idle") return "Talk ended after silence — tap Talk to resume";
  if (reason === "max_duration") return `Talk ended after ${maxMins} minutes — tap Talk to continue`;
  return "Talk ended";
}

export interface SessionUsage {
  turns: number;
  inputTokens: number;
  outputTokens: number;
  costUsd: number;
}

export const emptyUsage = (): SessionUsage => ({ turns: 0, inputTokens: 0, outputTokens: 0, costUsd: 0 });

// US dollars per million tokens.
const PRICE = { audioIn: 32, audioOut: 64, textIn: 4, textOut: 16, cachedIn: 0.4 };

function count(record: Record<string, unknown>, camel: string, snake: string): number | null {
  const value = camel in record ? record[camel] : record[snake];
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

// One answer's usage added; an unreadable or empty report changes nothing.
export function addUsage(usage: SessionUsage, data: string): SessionUsage {
  let record: unknown;
  try {
    record = JSON.parse(data);
  } catch {
    return usage;
  }
  if (typeof record !== "object" || record === null) return usage;
  const r = record as Record<string, unknown>;
  const input = count(r, "inputTokens", "input_tokens") ?? 0;
  const output = count(r, "outputTokens", "output_tokens") ?? 0;
  if (input <= 0 && output <= 0) return usage;
  const audioIn = count(r, "inputAudioTokens", "input_audio_tokens") ?? 0;
  const audioOut = count(r, "outputAudioTokens", "output_audio_tokens") ?? 0;
  const textIn = count(r, "inputTextTokens", "input_text_tokens") ?? Math.max(0, input - audioIn);
  const textOut = count(r, "outputTextTokens", "output_text_tokens") ?? Math.max(0, output - audioOut);
  const cached = count(r, "cachedTokens", "cached_tokens") ?? 0;
  const cost =
    (audioIn * PRICE.audioIn +
      audioOut * PRICE.audioOut +
      Math.max(0, textIn - cached) * PRICE.textIn +
      cached * PRICE.cachedIn +
      textOut * PRICE.textOut) /
    1_000_000;
  return {
    turns: usage.turns + 1,
    inputTokens: usage.inputTokens + input,
    outputTokens: usage.outputTokens + output,
    costUsd: usage.costUsd + cost,
  };
}

export function usageLabel(usage: SessionUsage): string {
  if (usage.turns <= 0 && usage.costUsd <= 0) return "";
  const cost = usage.costUsd < 0.01 ? usage.costUsd.toFixed(3) : usage.costUsd.toFixed(2);
  return `~$${cost} · ${usage.turns} ${usage.turns === 1 ? "turn" : "turns"}`;
}
