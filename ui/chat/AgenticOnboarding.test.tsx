// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { AgenticOnboarding } from "./AgenticOnboarding";
import { initialConversationState, useConversationStore } from "../shared/conversationStore";
import type { Message } from "../shared/message";
import { initialProjectState, useProjectStore } from "../shared/projectStore";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport, settle } from "../test/fakeTransport";
import { installFakeMicrophone, mic, removeFakeMicrophone } from "../test/fakeMicrophone";

let fake: FakeTransport;
const PROJECT = { id: "p7", name: "payments", type: "git_remote", status: "ready", url: null, localPath: null, memoryPath: null, lastAnalyzedAt: null, createdAt: "", orgId: "o" };

beforeEach(() => {
  fake = new FakeTransport();
  fake.respond = ({ cmd, args }) => {
    if (cmd === "list_projects") return [PROJECT];
    if (cmd === "create_conversation") return { id: "conv-new", projectId: args.projectId, title: args.title, createdAt: "", updatedAt: "" };
    if (cmd === "list_conversations") return [{ id: "conv-first", projectId: "p7", title: "Onboarding", createdAt: "", updatedAt: "" }];
    return null;
  };
  setTransport(fake);
  useConversationStore.setState({ ...initialConversationState });
  useProjectStore.setState({ ...initialProjectState });
});
afterEach(() => {
  cleanup();
  resetTransport();
});

const saved = () => fake.calls.filter((c) => c.cmd === "save_message").map((c) => (c.args as { message: Message }).message);

describe("AgenticOnboarding", () => {
  it("opens an Onboarding conversation with the question and saves the answer into the project's first conversation", async () => {
    render(<AgenticOnboarding />);
    expect(screen.getByText("Agentic Onboarding")).toBeTruthy();
    fireEvent.click(screen.getByText("I am new — explain this project and what I should read first"));
    await act(() => settle(40));
    const run = fake.calls.find((c) => c.cmd === "run_agent_task")!;
    const id = (run.args as { conversationId: string }).conversationId;
    expect(run.args).toEqual({ conversationId: id, projectId: null, prompt: "I am new — explain this project and what I should read first" });
    expect(screen.getByTestId("work-bar-label").textContent).toBe("Working");
    expect(screen.getByTestId("work-bar-message").textContent).toBe("Starting agent...");
    expect(screen.queryByLabelText("Stop")).toBeNull();

    await act(async () => {
      fake.emit(`agent-project-${id}`, { projectId: "p7", projectName: "payments" });
      await settle(40);
    });
    expect(fake.calls.find((c) => c.cmd === "create_conversation")!.args).toEqual({ projectId: "p7", title: "Onboarding" });
    expect(saved()[0]).toMatchObject({ conversationId: "conv-new", role: "user", content: "I am new — explain this project and what I should read first" });
    expect(useProjectStore.getState().activeProjectId).toBe("p7");
    expect(useConversationStore.getState().activeConversationId).toBe("conv-new");

    await act(async () => {
      fake.emit(`claude-chunk-${id}`, "Start with the README.");
      fake.emit(`claude-done-${id}`, null);
      await settle(40);
    });
    expect(saved()[1]).toMatchObject({ conversationId: "conv-first", role: "assistant", content: "Start with the README." });
    expect(screen.queryByTestId("work-bar")).toBeNull();
    expect(screen.getByTestId("message-content").textContent).toBe("Start with the README.");
  });

  it("shows an error as the answer", async () => {
    render(<AgenticOnboarding />);
    fireEvent.change(screen.getByTestId("composer-input"), { target: { value: "Onboard me" } });
    fireEvent.keyDown(screen.getByTestId("composer-input"), { key: "Enter" });
    await act(() => settle(40));
    const id = (fake.calls.find((c) => c.cmd === "run_agent_task")!.args as { conversationId: string }).conversationId;
    await act(async () => fake.emit(`claude-error-${id}`, "Agent failed"));
    expect(screen.getByTestId("message-content").textContent).toBe("Sorry, I hit an error: Agent failed");
    expect(saved()).toEqual([]);
  });
});

describe("AgenticOnboarding talk", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    installFakeMicrophone();
    const base = fake.respond;
    fake.respond = (call) => (call.cmd === "transcribe_audio" ? "Onboard me to payments" : base(call));
  });
  afterEach(() => {
    cleanup();
    removeFakeMicrophone();
    vi.useRealTimers();
  });
  const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

  it("has its own classic Talk dock whose questions go to the agent and whose answers are spoken", async () => {
    render(<AgenticOnboarding />);
    expect(screen.getByTestId("talk-status").textContent).toBe("Voice ready");
    for (const tool of ["Plan mode", "Read replies aloud", "Mute", "Push-to-talk"]) expect(screen.queryByTitle(tool)).toBeNull();
    expect(screen.getByTitle("female voice")).toBeTruthy();

    fireEvent.click(screen.getByTestId("talk-button"));
    await advance(300);
    mic.level = 0.1;
    await advance(300);
    mic.level = 0;
    await advance(830);
    const run = fake.calls.find((c) => c.cmd === "run_agent_task")!;
    expect(run.args).toMatchObject({ projectId: null, prompt: "Onboard me to payments" });
    expect((screen.getByTestId("composer-input") as HTMLTextAreaElement).disabled).toBe(true);

    const id = (run.args as { conversationId: string }).conversationId;
    await act(async () => {
      fake.emit(`claude-chunk-${id}`, "Start with the README.");
      fake.emit(`claude-done-${id}`, null);
      await settle(10);
    });
    const spoken = fake.calls.find((c) => c.cmd === "speak_text")!;
    expect(spoken.args).toMatchObject({ text: "Start with the README.", engine: "os" });

    fireEvent.click(screen.getByTestId("talk-button"));
    expect(screen.getByTestId("talk-status").textContent).toBe("Voice ready");
    expect(mic.tracks.every((t) => t.readyState === "ended")).toBe(true);
  });
});
