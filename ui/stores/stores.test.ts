import { beforeEach, describe, expect, it } from "vitest";
import { initialConversationState, useConversationStore } from "./conversationStore";
import { initialProjectState, useProjectStore } from "./projectStore";
import type { Message } from "./message";
import type { Project } from "../api/types";

const project = (id: string, metadata?: Project["metadata"]): Project => ({
  id,
  name: id,
  type: "kb",
  url: null,
  localPath: null,
  memoryPath: null,
  status: "ready",
  lastAnalyzedAt: null,
  createdAt: "t",
  metadata,
  orgId: "o",
});

const message = (id: string, conversationId = "c1"): Message => ({
  id,
  conversationId,
  role: "assistant",
  content: "",
  createdAt: "2026-01-01T00:00:00.000Z",
  streaming: true,
});

describe("projectStore", () => {
  beforeEach(() => useProjectStore.setState(initialProjectState));

  it("keeps its own copy of each project's metadata and puts new projects in front", () => {
    const meta = { isCompanyKb: true };
    useProjectStore.getState().setProjects([project("a", meta), project("b")]);
    meta.isCompanyKb = false;
    const s = useProjectStore.getState();
    expect(s.projects[0].metadata).toEqual({ isCompanyKb: true });
    expect("metadata" in s.projects[1]).toBe(false);
    s.addProject(project("c"));
    expect(useProjectStore.getState().projects.map((p) => p.id)).toEqual(["c", "a", "b"]);
  });

  it("merges fields into a known project only", () => {
    const s = useProjectStore.getState();
    s.setProjects([project("a")]);
    const before = useProjectStore.getState().projects;
    s.updateProject("zz", { status: "error" });
    expect(useProjectStore.getState().projects).toBe(before);
    s.updateProject("a", { status: "analyzing" });
    expect(useProjectStore.getState().projects[0].status).toBe("analyzing");
  });

  it("keeps and clears analysis progress per project", () => {
    const s = useProjectStore.getState();
    s.setAnalysisProgress("a", { step: "scanning", progress: 1, total: 5, message: "m" });
    s.setAnalysisProgress("b", { step: "reading", progress: 2, total: 5, message: "m" });
    s.clearAnalysisProgress("a");
    expect(Object.keys(useProjectStore.getState().analysisProgress)).toEqual(["b"]);
  });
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
