// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { resetTransport, setTransport } from "../api/transport";
import { useOrgSessionStore } from "../shared/orgSession";
import { initialProjectState, useProjectStore } from "../shared/projectStore";
import { FakeTransport, settle, type Call } from "../test/fakeTransport";
import { testSession } from "../test/session";
import type { KnowledgeArtifact, KnowledgeContext } from "./types";
import { GroupingNotice, MATCH_ATTACHED_EVENT } from "./GroupingNotice";
import { TopicsPanel } from "./TopicsPanel";

const topic = (id: string, name: string, fields: Partial<KnowledgeContext> = {}): KnowledgeContext => ({
  id,
  orgId: "org-1",
  name,
  aliases: [],
  summary: "",
  status: "active",
  artifactCount: 1,
  createdAt: "t",
  updatedAt: "t",
  ...fields,
});
const item = (id: string, title: string): KnowledgeArtifact => ({
  id,
  orgId: "org-1",
  projectId: "p1",
  kind: "document",
  title,
  sourcePath: null,
  contentPreview: "",
  createdAt: "t",
  updatedAt: new Date().toISOString(),
});

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
  useProjectStore.setState({ ...initialProjectState, activeProjectId: "p1" });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  resetTransport();
});

const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);

describe("topics panel", () => {
  it("the member view lists one topic at a time and drops a pass a newer one overtook", async () => {
    useOrgSessionStore.setState({ session: testSession({ role: "member" }), hydrated: true });
    let topics = [topic("c1", "Roadmap"), topic("c2", "q3-plan"), topic("c3", "Hiring")];
    const held: Array<{ call: Call; resolve: (v: unknown) => void }> = [];
    fake.respond = (call) => {
      if (call.cmd === "list_contexts") return topics;
      if (call.cmd === "list_knowledge_files") return [{ filename: "Q3_Plan.md" }, { filename: "offer-letter.pdf" }];
      if (call.cmd === "list_context_artifacts") return new Promise((resolve) => held.push({ call, resolve }));
      return null;
    };
    render(<TopicsPanel />);
    await act(() => settle());
    // The first pass waits on its first listing; nothing else is asked yet.
    expect(held.map((h) => h.call.args.contextId)).toEqual(["c1"]);
    expect(screen.getByText("Your topics")).toBeTruthy();

    // A refresh with another list starts a newer pass; the old one's late
    // answers change nothing.
    topics = [topic("c3", "Hiring"), topic("c2", "q3-plan")];
    fireEvent.click(screen.getByTitle("Refresh"));
    await act(() => settle());
    expect(held.map((h) => h.call.args.contextId)).toEqual(["c1", "c3"]);
    held[0].resolve([item("a1", "Roadmap.md")]);
    await act(() => settle());
    expect(held).toHaveLength(2);
    held[1].resolve([item("a3", "offer letter")]);
    await act(() => settle());
    expect(held.map((h) => h.call.args.contextId)).toEqual(["c1", "c3", "c2"]);
    held[2].resolve([]);
    await act(() => settle());
    // c3 by an item, c2 by its own name; the overtaken pass never listed c2's
    // neighbours nor showed c1.
    expect(screen.getAllByTestId("topic-name").map((n) => n.textContent)).toEqual(["Hiring", "q3-plan"]);
    expect(calls("list_context_artifacts")).toHaveLength(3);
  });

  it("renaming to a name too short sends nothing, Escape restores the name, a real name is saved", async () => {
    useOrgSessionStore.setState({ session: testSession(), hydrated: true });
    let name = "Budget";
    fake.respond = (call) => {
      if (call.cmd === "list_contexts") return [topic("c1", name, { summary: "## Plan\n\n**Q3** goals > Imported from PDF. Budget" })];
      if (call.cmd === "rename_context") {
        name = String(call.args.name);
        return topic("c1", name);
      }
      return [];
    };
    render(<TopicsPanel />);
    await act(() => settle());
    expect(screen.getByText("Contexts")).toBeTruthy();
    expect(screen.getByTestId("topic-meta").textContent).toBe("1 item · Plan Q3 goals . Budget");
    fireEvent.doubleClick(screen.getByTitle("Double-click to rename"));
    const field = screen.getByLabelText("Topic name") as HTMLInputElement;
    expect(field.value).toBe("Budget");
    fireEvent.change(field, { target: { value: " A " } });
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.blur(field);
    await act(() => settle());
    expect(calls("rename_context")).toEqual([]);
    expect(screen.getByLabelText("Topic name")).toBeTruthy();
    fireEvent.keyDown(field, { key: "Escape" });
    await act(() => settle());
    expect(screen.queryByLabelText("Topic name")).toBeNull();
    expect(screen.getByTestId("topic-name").textContent).toBe("Budget");
    expect(calls("rename_context")).toEqual([]);

    fireEvent.doubleClick(screen.getByTitle("Double-click to rename"));
    fireEvent.change(screen.getByLabelText("Topic name"), { target: { value: "  Budget 2027 " } });
    fireEvent.keyDown(screen.getByLabelText("Topic name"), { key: "Enter" });
    await act(() => settle());
    expect(calls("rename_context").map((c) => c.args)).toEqual([{ contextId: "c1", name: "Budget 2027" }]);
    expect(screen.getByTestId("topic-name").textContent).toBe("Budget 2027");
  });

  it("a failing load shows its text and keeps the list", async () => {
    useOrgSessionStore.setState({ session: null, hydrated: true });
    let fail = false;
    fake.respond = (call) => {
      if (call.cmd === "list_contexts") {
        if (fail) throw "Sign in to use Context Intelligence";
        return [topic("c1", "Budget", { artifactCount: 0 })];
      }
      return [];
    };
    render(<TopicsPanel />);
    await act(() => settle());
    expect(screen.getByText("Topics created from what you add")).toBeTruthy();
    fail = true;
    fireEvent.click(screen.getByTitle("Refresh"));
    await act(() => settle());
    expect(screen.getByTestId("topics-error").textContent).toBe("Sign in to use Context Intelligence");
    expect(screen.getByTestId("topic-meta").textContent).toBe("0 items");
  });
});

const attached = (linkId: string, fields: Record<string, unknown> = {}) => ({
  linkId,
  contextId: "c1",
  contextName: "Budget",
  artifactId: "a1",
  artifactTitle: `File ${linkId}`,
  score: 0.6,
  ...fields,
});

describe("grouping notice", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  const emit = (payload: unknown) =>
    act(() => {
      fake.emit(MATCH_ATTACHED_EVENT, payload);
    });
  const title = () => screen.queryByTestId("grouping-notice-title")?.textContent ?? null;
  const detail = () => screen.getByTestId("grouping-notice-detail").textContent;

  it("holds the last three notices, names the newest and counts them", async () => {
    render(<GroupingNotice />);
    await act(() => settle());
    emit({ contextName: "no link" });
    expect(title()).toBeNull();
    for (const id of ["l1", "l2", "l3", "l4"]) emit(attached(id));
    expect(title()).toBe("Grouped “File l4” with “Budget”");
    expect(detail()).toBe("Looks related — undo if that doesn’t feel right. (3 recent)");
    fireEvent.click(screen.getByLabelText("Dismiss"));
    fireEvent.click(screen.getByLabelText("Dismiss"));
    expect(title()).toBe("Grouped “File l2” with “Budget”");
    expect(detail()).toBe("Looks related — undo if that doesn’t feel right.");
    fireEvent.click(screen.getByLabelText("Dismiss"));
    expect(title()).toBeNull();
  });

  it("the same link twice keeps one notice and restarts its time; empty names read File and this topic", async () => {
    render(<GroupingNotice />);
    await act(() => settle());
    emit(attached("l1", { artifactTitle: "", contextName: "" }));
    act(() => vi.advanceTimersByTime(10_000));
    emit(attached("l1", { artifactTitle: "", contextName: "" }));
    expect(title()).toBe("Grouped “File” with “this topic”");
    expect(detail()).toBe("Looks related — undo if that doesn’t feel right.");
    act(() => vi.advanceTimersByTime(11_999));
    expect(title()).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(title()).toBeNull();
  });

  it("a failing undo alerts and keeps the notice; a working one removes it", async () => {
    const alert = vi.spyOn(window, "alert").mockImplementation(() => undefined);
    let fail = true;
    fake.respond = (call) => {
      if (call.cmd === "reject_context_link" && fail) throw "Link not found or can no longer be undone";
      return null;
    };
    render(<GroupingNotice />);
    await act(() => settle());
    emit(attached("l1"));
    fireEvent.click(screen.getByText("Undo"));
    expect((screen.getByText("Undo") as HTMLButtonElement).disabled).toBe(true);
    await act(() => settle());
    expect(alert).toHaveBeenCalledWith("Link not found or can no longer be undone");
    expect(title()).toBe("Grouped “File l1” with “Budget”");
    fail = false;
    fireEvent.click(screen.getByText("Undo"));
    await act(() => settle());
    expect(calls("reject_context_link").map((c) => c.args)).toEqual([{ linkId: "l1" }, { linkId: "l1" }]);
    expect(title()).toBeNull();
  });

  it("unmounting cancels every timer", async () => {
    const { unmount } = render(<GroupingNotice />);
    await act(() => settle());
    emit(attached("l1"));
    emit(attached("l2"));
    expect(vi.getTimerCount()).toBe(2);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});
