// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { resetTransport, setTransport } from "../api/transport";
import type { Conversation } from "../shared/types";
import { initialConversationState, useConversationStore } from "../shared/conversationStore";
import { initialProjectState, useProjectStore } from "../shared/projectStore";
import { FakeTransport, settle } from "../test/fakeTransport";
import { initialLayoutState, useLayoutStore } from "../shared/layoutStore";
import { WelcomeView, welcomeText } from "./WelcomeView";

const PROJECT = { id: "p1", name: "handbook", type: "folder", status: "ready", url: null, localPath: null, memoryPath: null, lastAnalyzedAt: null, createdAt: "", orgId: null };
const conv = (id: string, title: string): Conversation => ({ id, projectId: "p1", title, createdAt: "", updatedAt: "" }) as Conversation;

let fake: FakeTransport;
beforeEach(() => {
  fake = new FakeTransport();
  fake.respond = ({ cmd, args }) =>
    cmd === "create_conversation" ? { id: "made", projectId: args.projectId, title: args.title, createdAt: "", updatedAt: "" } : null;
  setTransport(fake);
  useConversationStore.setState({ ...initialConversationState });
  useProjectStore.setState({ ...initialProjectState, projects: [PROJECT], activeProjectId: "p1" });
  useLayoutStore.setState({ ...initialLayoutState });
});
afterEach(() => {
  cleanup();
  resetTransport();
});

describe("WelcomeView", () => {
  it("Start Talk reuses an empty placeholder conversation and asks for a talk", async () => {
    useConversationStore.setState({
      conversations: [conv("used", "Roadmap"), conv("empty", "Empty chat · 9:00")],
      messages: { used: [] },
    });
    render(<WelcomeView />);
    expect(screen.getByTestId("welcome-headline").textContent).toBe("Ready when you are");
    expect(screen.getByTestId("welcome-project").textContent).toBe("handbook · ready");
    fireEvent.click(screen.getByTestId("welcome-start-talk"));
    await act(() => settle(5));
    expect(useConversationStore.getState().activeConversationId).toBe("empty");
    expect(useLayoutStore.getState().pendingStartTalk).toBe(true);
    expect(fake.calls.filter((c) => c.cmd === "create_conversation")).toEqual([]);
  });

  it("Chat makes a conversation when the project has none, without a talk", async () => {
    render(<WelcomeView />);
    fireEvent.click(screen.getByTestId("welcome-chat"));
    await act(() => settle(5));
    const created = fake.calls.find((c) => c.cmd === "create_conversation")!;
    expect(String(created.args.title)).toMatch(/^Empty chat · /);
    expect(useConversationStore.getState().activeConversationId).toBe("made");
    expect(useLayoutStore.getState().pendingStartTalk).toBe(false);
  });

  it("logs a failure to make the conversation and starts nothing", async () => {
    fake.respond = () => {
      throw "database is locked";
    };
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    render(<WelcomeView />);
    fireEvent.click(screen.getByTestId("welcome-start-talk"));
    await act(() => settle(5));
    expect(error).toHaveBeenCalledWith("Failed to start Talk:", "database is locked");
    expect(useLayoutStore.getState().pendingStartTalk).toBe(false);
    error.mockRestore();
  });

  it("without a project opens the add-project dialog instead", () => {
    useProjectStore.setState({ ...initialProjectState });
    render(<WelcomeView />);
    expect(screen.getByTestId("welcome-headline").textContent).toBe("Speak to your knowledge");
    fireEvent.click(screen.getByTestId("welcome-start-talk"));
    expect(useLayoutStore.getState().addProjectModalOpen).toBe(true);
  });
});

describe("welcomeText", () => {
  it.each([
    ["ready", true, "Ready when you are", "Your files are indexed. Start Talk, or open Chat for longer answers."],
    ["analyzing", false, "Indexing your knowledge…", "This may take a few minutes. You can still open Chat meanwhile."],
    ["pending", true, "Almost ready", "Upload more files anytime, then start Talk."],
    ["pending", false, "Almost ready", "Add sources or run analysis, then start Talk."],
    [null, true, "Speak to your files", "Upload Excel, Word, or PDF — then Talk or Chat with your private business knowledge."],
  ] as const)("%s, business %s", (status, business, headline, text) => {
    expect(welcomeText(status, business)).toEqual({ headline, text });
  });
});
