// Conversation title rules: placeholders, the empty chat's title, the title
// made from the first question and the automatic retitling.
import { codePoints } from "../util/text";
import { chatCommands } from "./commands";
import { useConversationStore } from "../shared/conversationStore";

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

// Retitles a conversation that still has its placeholder title from the
// user's first words. Failures leave the title as it is.
export async function autoTitle(conversationId: string, text: string): Promise<void> {
  const conversation = useConversationStore.getState().conversations.find((c) => c.id === conversationId);
  if (!conversation || !isPlaceholderTitle(conversation.title)) return;
  try {
    const updated = await chatCommands.updateConversationTitle(conversationId, titleFromText(text));
    useConversationStore
      .getState()
      .updateConversation(conversationId, { title: updated.title, updatedAt: updated.updatedAt });
  } catch (err) {
    console.warn("Failed to auto-title conversation:", err);
  }
}
