// What every kind of chat turn shares: message times, error texts, the
// failure line of an answer, and the one turn allowed to listen to a
// conversation's events at a time.
import { chatCommands } from "./commands";
import { useConversationStore } from "../shared/conversationStore";
import type { Message } from "../shared/message";

export const TIMED_OUT = "AI response timed out.";
export const ERROR_PREFIX = "Sorry, I hit an error: ";

export const errorText = (err: unknown) =>
  typeof err === "string" ? err : err instanceof Error ? err.message : String(err);

// Message times are strictly increasing per conversation, so a reload never
// puts an answer before its question even within one millisecond.
export function nextMessageTime(conversationId: string, now: number = Date.now()): string {
  const list = useConversationStore.getState().messages[conversationId] ?? [];
  let last = -Infinity;
  for (const m of list) {
    const t = Date.parse(m.createdAt);
    if (!Number.isNaN(t) && t > last) last = t;
  }
  return new Date(Math.max(now, last + 1)).toISOString();
}

// Appends a closing sentence to an answer, a blank line after any text it has.
export function appendToAnswer(conversationId: string, answerId: string, sentence: string): void {
  const store = useConversationStore.getState();
  const stored = store.messages[conversationId]?.find((m) => m.id === answerId);
  const separator = stored && stored.content.trim() !== "" ? "\n\n" : "";
  store.appendChunk(conversationId, answerId, separator + sentence);
}

// Starts a turn with its question: the page is marked busy before anything
// is awaited, so a second send in the same moment is dropped instead of
// running beside this turn and reading its streamed text. The question is
// shown and saved; a failed save frees the page again and rejects.
export async function beginTurn(question: Message): Promise<void> {
  const store = useConversationStore.getState();
  store.setStreaming(true);
  store.addMessage(question);
  try {
    await chatCommands.saveMessage(question);
  } catch (err) {
    useConversationStore.getState().setStreaming(false);
    throw err;
  }
}

export interface LiveTurn {
  conversationId: string;
  // Ends the turn as it stands (answer closed, not saved), drops its
  // subscriptions and settles whatever waits for it.
  abandon: () => void;
}

let live: LiveTurn | null = null;

// Whether a turn is still subscribed to its conversation's events.
export const hasLiveTurn = () => live !== null;

// A new turn first ends whichever one is still live (after Stop, a failed
// cancel of a scope question, or a spoken prompt's wait), so two turns never
// listen to one conversation.
export function abandonLiveTurn(): void {
  const previous = live;
  live = null;
  previous?.abandon();
}

export function claimLiveTurn(turn: LiveTurn): void {
  abandonLiveTurn();
  live = turn;
}

export function releaseLiveTurn(turn: LiveTurn): void {
  if (live === turn) live = null;
}

// For tests: forget a live turn without touching the stores.
export function resetLiveTurn(): void {
  live = null;
}
