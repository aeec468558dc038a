import { beforeEach, describe, expect, it } from "vitest";
import { initialConversationState, useConversationStore } from "./conversationStore";
import type { Message } from "./message";

const message = (id: string, conversationId = "c1"): Message => ({
  id,
  conversationId,
  role: "assistant",
  content: "",
  createdAt: "2026-01-01T00:00:00.000Z",
  streaming: true,
});

describe("conversationStore", () => {
  beforeEach(() => useConversationStore.setState(initialConversationState));

  it("removing the active conversation clears the active id but keeps its messages", () => {
    const s = useConversationStore.getState();
    s.setConversations([{ id: "c1", projectId: "p", title: "x", createdAt: "t", updatedAt: "t" }]);
    s.addConversation({ id: "c2", projectId: "p", title: "y", createdAt: "t", updatedAt: "t" });
    s.setActiveConversation("c2");
    s.addMessage(message("m1", "c2"));
    s.removeConversation("c2");
    const after = useConversationStore.getState();
    expect(after.conversations.map((c) => c.id)).toEqual(["c1"]);
    expect(after.activeConversationId).toBeNull();
    expect(after.messages.c2).toHaveLength(1);
    s.setActiveConversation("c1");
    s.removeConversation("zz");
    expect(useConversationStore.getState().activeConversationId).toBe("c1");
  });

  it("streams an answer as the concatenation of its chunks, then finalises it", () => {
    const s = useConversationStore.getState();
    s.addMessage(message("m1"));
    for (const chunk of ["Hel", "lo", " world"]) s.appendChunk("c1", "m1", chunk);
    s.setMessageModelLabel("c1", "m1", "GPT-4o Mini");
    s.setMessageCitations("c1", "m1", [{ source: "memory", sourcePath: "a.md", heading: "H", score: 0.5 }]);
    s.finalizeStreaming("c1", "m1");
    const m = useConversationStore.getState().messages.c1[0];
    expect([m.content, m.modelLabel, m.streaming, m.citations?.length]).toEqual(["Hello world", "GPT-4o Mini", false, 1]);
    s.replaceMessageContent("c1", "m1", "Replaced");
    expect(useConversationStore.getState().messages.c1[0].content).toBe("Replaced");
  });

  it.each([
    ["unknown conversation", "c9", "m1"],
    ["unknown message", "c1", "m9"],
  ])("per-message actions change nothing for an %s", (_n, conversationId, messageId) => {
    useConversationStore.getState().addMessage(message("m1"));
    const before = useConversationStore.getState().messages;
    const s = useConversationStore.getState();
    s.appendChunk(conversationId, messageId, "x");
    s.replaceMessageContent(conversationId, messageId, "x");
    s.setMessageCitations(conversationId, messageId, []);
    s.setMessageModelLabel(conversationId, messageId, "x");
    s.finalizeStreaming(conversationId, messageId);
    expect(useConversationStore.getState().messages).toBe(before);
  });
});
