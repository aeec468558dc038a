// Conversation title rules, the knowledge label, relative times and ids.
import { commandApi } from "../api/commandApi";
import { useConversationStore } from "./conversationStore";

// The page's own placeholder rule. It is deliberately not the back end's
// retitling rule: the back end does not treat "chat-1" or "chat — x" as
// placeholders, while the page does (any "chat" followed by a separator).
const PLACEHOLDER_WORDS = new Set(["new conversation", "new chat", "untitled"]);
const CHAT_WITH_SEPARATOR = /^chat\s*[\u00B7\u2022\-\u2014]/u;

export function isPlaceholderTitle(title: string | null | undefined): boolean {
  const t = (title ?? "").trim().toLowerCase();
  if (t === "") return true;
  if (PLACEHOLDER_WORDS.has(t)) return true;
  if (t.startsWith("new chat") || t.startsWith("empty chat")) return true;
  return CHAT_WITH_SEPARATOR.test(t);
}

export function emptyChatTitle(time: Date = new Date()): string {
  const when = time.toLocaleString(undefined, {
    month: "short",
    day: "numeric",
    hour: "numeric",
    minute: "2-digit",
  });
  return `Empty chat \u00B7 ${when}`;
}

export const UNTITLED_CHAT = "Untitled chat";

// Lengths are counted in code points, never UTF-16 units: a cut through a
// surrogate pair would leave a lone surrogate that the back end cannot store
// as text.
export function codePoints(text: string): string[] {
  return Array.from(text);
}

export function cutCodePoints(text: string, limit: number): string {
  const points = codePoints(text);
  return points.length <= limit ? text : points.slice(0, limit).join("");
}

export function titleFromText(text: string, limit = 48): string {
  const cleaned = text
    .replace(/```[\s\S]*?```/g, " ")
    .replace(/`[^`]+`/g, " ")
    .replace(/https?:\/\/\S*/gi, " ")
    .replace(/[#*_>~[\]]+/g, " ")
    .replace(/\s+/g, " ")
    .trim();
  if (cleaned === "") return UNTITLED_CHAT;

  const first = cleaned
    .split(/[.?!\n\r]/)
    .map((piece) => piece.trim())
    .find((piece) => piece !== "");
  const sentence = first ?? cleaned;

  const points = codePoints(sentence);
  if (points.length <= limit) return sentence;
  let head = points.slice(0, limit);
  const lastSpace = head.lastIndexOf(" ");
  if (lastSpace > 20) head = head.slice(0, lastSpace);
  return `${head.join("").trim()}\u2026`;
}

export function displayTitle(title: string): string {
  return isPlaceholderTitle(title) ? "Empty chat" : title;
}

export function knowledgeLabel(kind: string | null | undefined): string {
  if (kind === "personal") return "My Knowledge";
  if (kind === "school") return "School Knowledge";
  return "Company Knowledge";
}

// Retitles a conversation that still has its placeholder title from the
// user's first words. Failures leave the title as it is.
export async function autoTitle(conversationId: string, text: string): Promise<void> {
  const conversation = useConversationStore.getState().conversations.find((c) => c.id === conversationId);
  if (!conversation || !isPlaceholderTitle(conversation.title)) return;
  try {
    const updated = await commandApi.updateConversationTitle(conversationId, titleFromText(text));
    useConversationStore
      .getState()
      .updateConversation(conversationId, { title: updated.title, updatedAt: updated.updatedAt });
  } catch (err) {
    console.warn("Failed to auto-title conversation:", err);
  }
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

export function relativeTime(time: string | number | Date, now: number = Date.now()): string {
  const then = new Date(time);
  const elapsed = now - then.getTime();
  const minutes = Math.floor(elapsed / MINUTE);
  const hours = Math.floor(elapsed / HOUR);
  const days = Math.floor(elapsed / DAY);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${minutes}m ago`;
  if (hours < 24) return `${hours}h ago`;
  if (days < 7) return `${days}d ago`;
  return then.toLocaleDateString();
}

// A random version-4 UUID from the web view's cryptographic source.
export function newId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
