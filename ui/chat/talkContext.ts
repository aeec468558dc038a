// What a realtime talk is told of the conversation so far.
import type { RealtimeContextTurn } from "../talk";
import type { Message } from "../shared/message";
import { cutCodePoints } from "../util/text";

const CONTEXT_TURNS = 8;
const CONTEXT_TURN_CHARS = 600;

export function getContextTurns(messages: readonly Message[]): RealtimeContextTurn[] {
  return messages
    .filter((m) => (m.role === "user" || m.role === "assistant") && m.content.trim() !== "")
    .slice(-CONTEXT_TURNS)
    .map((m) => ({ role: m.role as "user" | "assistant", text: cutCodePoints(m.content.trim(), CONTEXT_TURN_CHARS) }));
}
