import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport, settle } from "../test/fakeTransport";
import { initialOrgSessionState, useOrgSessionStore, type OrgSession } from "../shared/orgSession";
import { initialConversationState, useConversationStore } from "../shared/conversationStore";
import { initialProjectState, useProjectStore } from "../shared/projectStore";
import { newConversation } from "./actions";
import { menuHandlers } from "./AppShell";
import { initialLayoutState, useLayoutStore } from "../shared/layoutStore";

let fake: FakeTransport;
let created = 0;
beforeEach(() => {
  created = 0;
  fake = new FakeTransport();
  fake.respond = ({ cmd, args }) =>
    cmd === "create_conversation" ? { id: `new-${++created}`, projectId: args.projectId, title: args.title, createdAt: "t", updatedAt: "t" } : null;
  setTransport(fake);
  useProjectStore.setState({ ...initialProjectState, activeProjectId: "p1" });
  useConversationStore.setState(initialConversationState);
  useLayoutStore.setState(initialLayoutState);
  useOrgSessionStore.setState(initialOrgSessionState);
});
afterEach(() => {
  resetTransport();
  vi.restoreAllMocks();
});

const businessSession = { orgId: "o", segment: "smb", audience: "business", role: "member", membersCanViewCompanyKb: true } as OrgSession;

describe("newConversation", () => {
  it("two presses, also in quick succession, create one conversation", async () => {
    await Promise.all([newConversation(), newConversation()]);
    await newConversation();
    expect(fake.calls.filter((c) => c.cmd === "create_conversation")).toHaveLength(1);
    const s = useConversationStore.getState();
    expect([s.activeConversationId, s.conversations.map((c) => c.id)]).toEqual(["new-1", ["new-1"]]);
    expect(String(fake.calls[0].args.title)).toMatch(/^Empty chat \u00B7 /);
  });

  it("a placeholder conversation with messages does not count as empty", async () => {
    useConversationStore.setState({
      conversations: [{ id: "c1", projectId: "p1", title: "New chat", createdAt: "t", updatedAt: "t" }],
      messages: { c1: [{ id: "m", conversationId: "c1", role: "user", content: "hi", createdAt: "t" }] },
    });
    await newConversation();
    expect(useConversationStore.getState().activeConversationId).toBe("new-1");
  });

  it("without projects opens the add-project dialog, or the upload dialog for the business audience", async () => {
    useProjectStore.setState({ activeProjectId: null });
    await newConversation();
    expect([useLayoutStore.getState().addProjectModalOpen, useLayoutStore.getState().businessUploadModalOpen]).toEqual([true, false]);
    useLayoutStore.setState(initialLayoutState);
    useOrgSessionStore.setState({ session: businessSession });
    await newConversation();
    expect([useLayoutStore.getState().addProjectModalOpen, useLayoutStore.getState().businessUploadModalOpen]).toEqual([false, true]);
    expect(fake.calls).toEqual([]);
  });

  it("logs a failed creation and changes nothing", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    fake.respond = () => {
      throw "Project not found";
    };
    await newConversation();
    await settle();
    expect(error).toHaveBeenCalledWith("Failed to create conversation:", "Project not found");
    expect(useConversationStore.getState().conversations).toEqual([]);
  });
});

describe("menu handlers", () => {
  it("business audience: Analyze opens memory, Company Knowledge does nothing", () => {
    useOrgSessionStore.setState({ session: businessSession });
    useLayoutStore.setState({ rightPanelOpen: false, activeRightTab: "team" });
    menuHandlers().onOpenCompanyKb();
    expect([useLayoutStore.getState().rightPanelOpen, useLayoutStore.getState().activeRightTab]).toEqual([false, "team"]);
    menuHandlers().onOpenAnalyze();
    expect([useLayoutStore.getState().rightPanelOpen, useLayoutStore.getState().activeRightTab]).toEqual([true, "memory"]);
  });

  it("tech audience: Analyze opens analysis; Company Knowledge needs visible company knowledge", () => {
    useOrgSessionStore.setState({ session: { ...businessSession, segment: "it", audience: "tech", role: "admin" } });
    menuHandlers().onOpenAnalyze();
    expect(useLayoutStore.getState().activeRightTab).toBe("analysis");
    menuHandlers().onOpenCompanyKb();
    expect(useLayoutStore.getState().activeRightTab).toBe("company-kb");
    menuHandlers().onToggleKnowledge();
    expect(useLayoutStore.getState().rightPanelOpen).toBe(false);
  });
});
