// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { resetTransport, setTransport } from "../api/transport";
import { initialOrgSessionState, useOrgSessionStore } from "../shared/orgSession";
import { initialLayoutState, useLayoutStore } from "../shared/layoutStore";
import { initialTeamUnreadState, useTeamUnreadStore } from "../shared/teamUnreadStore";
import { FakeTransport, settle } from "../test/fakeTransport";
import { testFile, testProject, testSession } from "../test/session";
import { AddProjectDialog } from "./AddProjectDialog";
import { KnowledgePanel } from "./KnowledgePanel";
import { groupFiles } from "./MemoryTab";
import { fallbackTab, panelTabs, unreadBadge } from "./panelTabs";
import { initialProjectState, useProjectStore } from "../shared/projectStore";

const cp = vi.hoisted(() => ({ request: vi.fn() }));
vi.mock("../shared/controlPlane", async (original) => ({
  ...(await original<typeof import("../shared/controlPlane")>()),
  controlPlaneRequest: cp.request,
}));

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
  cp.request.mockReset();
  cp.request.mockResolvedValue({});
  useOrgSessionStore.setState({ ...initialOrgSessionState, session: testSession(), hydrated: true });
  useLayoutStore.setState(initialLayoutState);
  useProjectStore.setState(initialProjectState);
  useTeamUnreadStore.setState(initialTeamUnreadState);
});
afterEach(() => {
  cleanup();
  resetTransport();
  vi.useRealTimers();
});

const ids = (s: ReturnType<typeof testSession>) => panelTabs(s).map((t) => `${t.id}:${t.label}`);

describe("tabs", () => {
  it("follows the audience and the member view", () => {
    expect(ids(testSession())).toEqual(["memory:Memory", "team:Team", "contexts:Contexts", "journal:Journal", "company-kb:Company", "details:Details", "analysis:Analyze"]);
    expect(ids(testSession({ role: "member" }))).toEqual(["memory:Memory", "team:Team", "contexts:Topics", "journal:Journal", "details:About"]);
    expect(ids(testSession({ role: "member", membersCanViewCompanyKb: true }))).toContain("company-kb:Company");
    expect(ids(testSession({ audience: "business", segment: "smb" }))).toEqual(["memory:Files", "team:Team", "contexts:Contexts", "journal:Journal", "details:Details"]);
    expect(ids(testSession({ segment: "personal", audience: "business" }))).toEqual(["memory:Files", "contexts:Contexts", "journal:Journal", "details:Details"]);
  });

  it("sends a business user on analysis or company-kb to memory, and leaves team alone", () => {
    const business = testSession({ audience: "business", segment: "smb" });
    expect(fallbackTab(business, "analysis")).toBe("memory");
    expect(fallbackTab(business, "company-kb")).toBe("memory");
    expect(fallbackTab(testSession({ segment: "personal" }), "team")).toBe("team");
    expect(fallbackTab(testSession({ role: "member" }), "company-kb")).toBe("memory");
    expect(fallbackTab(testSession(), "analysis")).toBe("analysis");
  });

  it("re-checks the tab when the session changes", async () => {
    useLayoutStore.getState().setRightTab("analysis");
    render(<KnowledgePanel />);
    expect(useLayoutStore.getState().activeRightTab).toBe("analysis");
    act(() => useOrgSessionStore.setState({ session: testSession({ audience: "business", segment: "smb" }) }));
    expect(useLayoutStore.getState().activeRightTab).toBe("memory");
  });

  it("groups files by category in first-seen order, Other under Your files", () => {
    const files = [testFile("1", "a.md", { category: "api" }), testFile("2", "b.md"), testFile("3", "c.md", { category: "Other" }), testFile("4", "d.md", { category: "api" })];
    expect(groupFiles(files).map((g) => [g.name, g.files.map((f) => f.id)])).toEqual([
      ["api", ["1", "4"]],
      ["Your files", ["2", "3"]],
    ]);
  });
});

describe("team badge", () => {
  it("shows 99+ above 99 with the unread tooltip", async () => {
    expect(unreadBadge(99)).toBe("99");
    cp.request.mockResolvedValue({ total: 100, rooms: [{ roomId: "r", unreadCount: 100, peerUserId: "u2" }] });
    render(<KnowledgePanel />);
    await act(() => settle(10));
    expect(screen.getByTestId("team-unread-badge").textContent).toBe("99+");
    expect(screen.getByTitle("Team \u00b7 100 unread")).toBeTruthy();
    expect(useTeamUnreadStore.getState().byPeer).toEqual({ u2: 100 });
  });

  it("polls at once and every 10 s, stops on unmount and resets outside a team workspace", async () => {
    vi.useFakeTimers();
    cp.request.mockResolvedValue({});
    const view = render(<KnowledgePanel />);
    expect(cp.request).toHaveBeenCalledTimes(1);
    expect(cp.request).toHaveBeenCalledWith("/collab/unread");
    await act(() => vi.advanceTimersByTimeAsync(9_999));
    expect(cp.request).toHaveBeenCalledTimes(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(cp.request).toHaveBeenCalledTimes(2);
    cp.request.mockRejectedValue(new Error("offline"));
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(cp.request).toHaveBeenCalledTimes(3);
    useTeamUnreadStore.setState({ total: 7 });
    act(() => useOrgSessionStore.setState({ session: testSession({ segment: "personal" }) }));
    expect(useTeamUnreadStore.getState().total).toBe(0);
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(cp.request).toHaveBeenCalledTimes(3);
    view.unmount();
  });
});

describe("memory tab", () => {
  it("loads the active project's list, reloads on feed-done and at the end of its analysis, and closes the open file on a project change", async () => {
    const lists: Record<string, ReturnType<typeof testFile>[]> = { p1: [testFile("1", "Team_notes.md", { wordCount: 1234 })], p2: [] };
    fake.respond = (c) => (c.cmd === "list_knowledge_files" ? lists[c.args.projectId as string] : c.cmd === "read_knowledge_file" ? Promise.reject("gone") : null);
    useProjectStore.getState().setProjects([testProject("p1"), testProject("p2")]);
    useProjectStore.getState().setActiveProject("p1");
    render(<KnowledgePanel />);
    await act(() => settle(20));
    expect(screen.getByText("Team_notes")).toBeTruthy();
    expect(screen.getByText(`Note \u00b7 ${(1234).toLocaleString()} words`)).toBeTruthy();

    lists.p1 = [...lists.p1, testFile("2", "fed.md")];
    await act(async () => {
      fake.emit("feed-done", {});
      await settle(20);
    });
    expect(screen.getByText("fed")).toBeTruthy();

    await act(async () => {
      screen.getByText("fed").click();
      await settle(20);
    });
    expect(screen.getByTestId("file-view-text").textContent).toBe("Error loading file content.");
    expect(screen.queryByTitle("Delete from knowledge repo")).toBeNull();

    await act(async () => {
      useProjectStore.getState().setActiveProject("p2");
      await settle(20);
    });
    expect(screen.queryByTestId("file-view")).toBeNull();
    expect(screen.getByText("No knowledge files yet")).toBeTruthy();
    expect(fake.listening()).toEqual(["feed-done", "knowledge-import-done", "analysis-done-p2", "analysis-log-p2"]);

    // The end of the active project's analysis, started from any view.
    lists.p2 = [testFile("3", "ARCHITECTURE.md")];
    await act(async () => {
      fake.emit("analysis-done-p2", {});
      await settle(20);
    });
    expect(screen.getByText("ARCHITECTURE")).toBeTruthy();
    cleanup();
    expect(fake.listening()).toEqual([]);
  });

  it("reloads when an import of the active project ends, whichever view started it", async () => {
    const lists: Record<string, ReturnType<typeof testFile>[]> = { p1: [] };
    fake.respond = (c) => (c.cmd === "list_knowledge_files" ? lists[c.args.projectId as string] ?? [] : null);
    useProjectStore.getState().setProjects([testProject("p1")]);
    useProjectStore.getState().setActiveProject("p1");
    render(<KnowledgePanel />);
    await act(() => settle(20));
    expect(screen.getByText("No knowledge files yet")).toBeTruthy();
    lists.p1 = [testFile("1", "Release Checklist.md")];
    await act(async () => {
      fake.emit("knowledge-import-done", { projectId: "other", imported: ["x.md"], refused: [] });
      await settle(20);
    });
    expect(screen.getByText("No knowledge files yet")).toBeTruthy();
    await act(async () => {
      fake.emit("knowledge-import-done", { projectId: "p1", imported: ["Release Checklist.md"], refused: [] });
      await settle(20);
    });
    expect(screen.getByText("Release Checklist")).toBeTruthy();
  });

  it.each([
    [{ segment: "personal" }, "My Knowledge is empty", "Your files"],
    [{ role: "member" }, "Nothing shared yet", "Your files"],
    [{}, "No knowledge files yet", "Knowledge Base"],
  ])("empty state for %j", async (fields, title, header) => {
    useOrgSessionStore.setState({ session: testSession(fields) });
    fake.respond = () => [];
    useProjectStore.getState().setProjects([testProject("p1")]);
    useProjectStore.getState().setActiveProject("p1");
    render(<KnowledgePanel />);
    await act(() => settle(10));
    expect(screen.getByText(title)).toBeTruthy();
    expect(screen.getByText(header)).toBeTruthy();
  });

  it("shows the journal hint without a project", () => {
    useLayoutStore.getState().setRightTab("journal");
    render(<KnowledgePanel />);
    expect(screen.getByText("Open a workspace to start your Personal Journal.")).toBeTruthy();
  });
});

// Answers held by the test and released in the order it chooses.
function held<T>() {
  let release!: (value: T) => void;
  const promise = new Promise<T>((r) => (release = r));
  return { promise, release };
}

const shown = () => [...document.querySelectorAll("[data-testid=memory-files] [data-filename]")].map((e) => (e as HTMLElement).dataset.filename);

describe("file list order", () => {
  const partial = [testFile("h", "handbook.md")];
  const whole = [testFile("f", "faq.md"), testFile("h", "handbook.md")];

  it.each([
    ["the list answers before the import", ["list", "import"]],
    ["the list answers after the import", ["import", "list"]],
  ])("skip Analyze of a folder shows the import's whole list when %s", async (_name, order) => {
    const list = held<unknown>();
    const imported = held<unknown>();
    fake.respond = (c) =>
      c.cmd === "add_project" ? testProject("new") : c.cmd === "list_knowledge_files" ? list.promise : c.cmd === "import_knowledge_files" ? imported.promise : null;
    useLayoutStore.setState({ addProjectModalOpen: true });
    render(
      <>
        <KnowledgePanel />
        <AddProjectDialog />
      </>,
    );
    act(() => screen.getByText("Local Folder").click());
    fireEvent.change(screen.getByPlaceholderText("My Project"), { target: { value: "client-docs" } });
    fireEvent.change(screen.getByPlaceholderText("/path/to/project"), { target: { value: "/src/client-docs" } });
    await act(async () => {
      screen.getByTestId("add-project-submit").click();
      await settle(20);
    });
    // Both are in flight: the panel's load of the new project and the import.
    expect(fake.calls.map((c) => c.cmd).filter((c) => c.includes("knowledge_files"))).toEqual(["import_knowledge_files", "list_knowledge_files"]);
    for (const which of order) {
      await act(async () => {
        if (which === "list") list.release(partial);
        else imported.release(whole);
        await settle(20);
      });
    }
    expect(shown()).toEqual(["faq.md", "handbook.md"]);
  });

  it("a reload answered after a later one does not replace it", async () => {
    const first = held<unknown>();
    const second = held<unknown>();
    const answers = [Promise.resolve([]), first.promise, second.promise];
    fake.respond = (c) => (c.cmd === "list_knowledge_files" ? answers.shift() : null);
    useProjectStore.getState().setProjects([testProject("p1")]);
    useProjectStore.getState().setActiveProject("p1");
    render(<KnowledgePanel />);
    await act(() => settle(20));
    await act(async () => {
      fake.emit("feed-done", {});
      fake.emit("feed-done", {});
      await settle(5);
      second.release(whole);
      await settle(20);
      first.release(partial);
      await settle(20);
    });
    expect(shown()).toEqual(["faq.md", "handbook.md"]);
  });
});
