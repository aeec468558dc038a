import { create } from "zustand";
import type { Conversation, RagCitation } from "./types";
import type { Message } from "./message";

export interface ConversationState {
  conversations: Conversation[];
  activeConversationId: string | null;
  messages: Record<string, Message[]>;
  isStreaming: boolean;
  setConversations: (conversations: Conversation[]) => void;
  addConversation: (conversation: Conversation) => void;
  updateConversation: (id: string, fields: Partial<Conversation>) => void;
  removeConversation: (id: string) => void;
  setActiveConversation: (id: string | null) => void;
  setMessages: (conversationId: string, messages: Message[]) => void;
  addMessage: (message: Message) => void;
  appendChunk: (conversationId: string, messageId: string, text: string) => void;
  replaceMessageContent: (conversationId: string, messageId: string, content: string) => void;
  setMessageCitations: (conversationId: string, messageId: string, citations: RagCitation[]) => void;
  setMessageModelLabel: (conversationId: string, messageId: string, label: string) => void;
  finalizeStreaming: (conversationId: string, messageId: string) => void;
  setStreaming: (value: boolean) => void;
}

export const initialConversationState = {
  conversations: [] as Conversation[],
  activeConversationId: null as string | null,
  messages: {} as Record<string, Message[]>,
  isStreaming: false,
};

type MessageEdit = (message: Message) => Message;

// Applies an edit to one message; an unknown conversation or message leaves
// the state as it is (the same object, so no view re-renders).
function editMessage(s: ConversationState, conversationId: string, messageId: string, edit: MessageEdit) {
  const list = s.messages[conversationId];
  if (!list) return s;
  const index = list.findIndex((m) => m.id === messageId);
  if (index < 0) return s;
  const next = list.slice();
  next[index] = edit(list[index]);
  return { messages: { ...s.messages, [conversationId]: next } };
}

export const useConversationStore = create<ConversationState>()((set) => ({
  ...initialConversationState,
  setConversations: (conversations) => set({ conversations }),
  addConversation: (conversation) => set((s) => ({ conversations: [conversation, ...s.conversations] })),
  updateConversation: (id, fields) =>
    set((s) => {
      if (!s.conversations.some((c) => c.id === id)) return s;
      return { conversations: s.conversations.map((c) => (c.id === id ? { ...c, ...fields } : c)) };
    }),
  removeConversation: (id) =>
    set((s) => ({
      conversations: s.conversations.filter((c) => c.id !== id),
      activeConversationId: s.activeConversationId === id ? null : s.activeConversationId,
    })),
  setActiveConversation: (id) => set({ activeConversationId: id }),
  setMessages: (conversationId, messages) =>
    set((s) => ({ messages: { ...s.messages, [conversationId]: messages } })),
  addMessage: (message) =>
    set((s) => ({
      messages: { ...s.messages, [message.conversationId]: [...(s.messages[message.conversationId] ?? []), message] },
    })),
  appendChunk: (conversationId, messageId, text) =>
    set((s) => editMessage(s, conversationId, messageId, (m) => ({ ...m, content: m.content + text }))),
  replaceMessageContent: (conversationId, messageId, content) =>
    set((s) => editMessage(s, conversationId, messageId, (m) => ({ ...m, content }))),
  setMessageCitations: (conversationId, messageId, citations) =>
    set((s) => editMessage(s, conversationId, messageId, (m) => ({ ...m, citations }))),
  setMessageModelLabel: (conversationId, messageId, label) =>
    set((s) => editMessage(s, conversationId, messageId, (m) => ({ ...m, modelLabel: label }))),
  finalizeStreaming: (conversationId, messageId) =>
    set((s) => editMessage(s, conversationId, messageId, (m) => ({ ...m, streaming: false }))),
  setStreaming: (value) => set({ isStreaming: value }),
}));
