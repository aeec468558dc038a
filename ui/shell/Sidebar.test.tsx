// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { knowledgeShortcuts, Sidebar } from "./Sidebar";
import { initialLayoutState, useLayoutStore } from "../shared/layoutStore";
import type { OrgSession } from "../shared/orgSession";
import { initialOrgSessionState, useOrgSessionStore } from "../shared/orgSession";
import { initialConversationState, useConversationStore } from "../shared/conversationStore";
import { initialProjectState, useProjectStore } from "../shared/projectStore";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport, settle } from "../test/fakeTransport";

const session = (fields: Partial<OrgSession>): OrgSession => ({
  orgId: "o",
  orgName: "Org",
  role: "admin",
  segment: "it",
  audience: "tech",
  userId: "u",
  userName: "U",
  userEmail: "u@x",
  branding: { productName: "Quenza", companyName: "Org", assistantIntro: "" },
  membersCanViewCompanyKb: false,
  ...fields,
});

describe("knowledgeShortcuts", () => {
  it.each([
    ["IT admin", session({}), ["Memory", "Contexts", "Team", "Analyze", "Company Knowledge"]],
    ["IT member allowed company knowledge", session({ role: "member", membersCanViewCompanyKb: true }), ["Memory", "Topics", "Team", "Company Knowledge"]],
    ["IT member", session({ role: "member" }), ["Memory", "Topics", "Team"]],
    ["business school admin", session({ role: "teacher", segment: "school", audience: "business" }), ["Files", "Contexts", "Team"]],
    ["personal", session({ role: "member", segment: "personal", audience: "tech" }), ["Memory", "Contexts", "Analyze"]],
    ["signed out", null, ["Memory", "Contexts", "Analyze"]],
  ])("%s", (_name, s, labels) => {
    expect(knowledgeShortcuts(s).map((x) => x.label)).toEqual(labels);
  });
});

describe("Sidebar", () => {
  let fake: FakeTransport;
  beforeEach(() => {
    fake = new FakeTransport();
    setTransport(fake);
    useOrgSessionStore.setState({ ...initialOrgSessionState, session: session({}) });
    useLayoutStore.setState({ ...initialLayoutState, layoutMode: "medium" });
    useProjectStore.setState({
      ...initialProjectState,
      projects: [
        { id: "p1", name: "Repo", type: "git_remote", status: "ready", url: null, localPath: null, memoryPath: null, lastAnalyzedAt: null, createdAt: "", orgId: "o" },
        { id: "p2", name: "Notes", type: "local", status: "idle", url: null, localPath: null, memoryPath: null, lastAnalyzedAt: null, createdAt: "", orgId: "o" },
      ],
    });
    const now = new Date().toISOString();
    useConversationStore.setState({
      ...initialConversationState,
      conversations: [
        { id: "c1", projectId: "p2", title: "Release plan", createdAt: now, updatedAt: now },
        { id: "c2", projectId: "p2", title: "New chat", createdAt: now, updatedAt: now },
      ],
      activeConversationId: "c1",
    });
  });
  afterEach(() => {
    cleanup();
    resetTransport();
    vi.restoreAllMocks();
  });

  it("chooses a project, collapsing the sidebar outside the wide mode, and opens shortcuts on their tab", () => {
    render(<Sidebar />);
    expect(screen.queryByTestId("sidebar-conversations")).toBeNull();
    fireEvent.click(screen.getAllByTestId("project-row")[1]);
    expect(useProjectStore.getState().activeProjectId).toBe("p2");
    expect(useLayoutStore.getState().leftSidebarCollapsed).toBe(true);
    const rows = screen.getAllByTestId("conversation-row");
    expect(rows.map((r) => r.textContent)).toEqual(["Release planjust now", "Empty chatjust now"]);
    fireEvent.keyDown(rows[1], { key: " " });
    expect(useConversationStore.getState().activeConversationId).toBe("c2");
    fireEvent.click(screen.getByText("Analyze"));
    expect(useLayoutStore.getState()).toMatchObject({ rightPanelOpen: true, activeRightTab: "analysis" });
  });

  it("deletes a conversation on success only", async () => {
    useProjectStore.setState({ activeProjectId: "p2" });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    fake.respond = () => {
      throw "database is locked";
    };
    render(<Sidebar />);
    fireEvent.click(screen.getAllByTitle("Delete conversation")[0]);
    await act(() => settle());
    expect(error).toHaveBeenCalledWith("Failed to delete conversation:", "database is locked");
    expect(screen.getAllByTestId("conversation-row")).toHaveLength(2);

    fake.respond = () => null;
    fireEvent.click(screen.getAllByTitle("Delete conversation")[0]);
    await act(() => settle());
    expect(fake.calls.at(-1)).toEqual({ cmd: "delete_conversation", args: { id: "c1" } });
    expect(screen.getAllByTestId("conversation-row")).toHaveLength(1);
    expect(useConversationStore.getState().activeConversationId).toBeNull();
  });
});
