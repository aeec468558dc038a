import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { recentTurns, resetLiveTurn, sendChatTurn, stopTurnWork, NO_PROJECT_FOR_TALK, TIMED_OUT } from "./sendChatTurn";
import { initialConversationState, useConversationStore } from "../shared/conversationStore";
import { cacheNoticeFor, initialTurnState, useTurnStore } from "./turnStore";
import type { Message } from "../shared/message";
import { initialProjectState, useProjectStore } from "../shared/projectStore";
import { initialSettingsState, useSettingsStore } from "../settings";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport, settle, until, type Call } from "../test/fakeTransport";

let fake: FakeTransport;
let answers: Record<string, (call: Call) => unknown>;

const cmds = () => fake.calls.map((c) => c.cmd);
const saved = () => fake.calls.filter((c) => c.cmd === "save_message").map((c) => (c.args as { message: Message }).message);
const list = () => useConversationStore.getState().messages.c1 ?? [];

const started = (cmd: string, n = 1) => until(() => cmds().filter((c) => c === cmd).length >= n, cmd);

beforeEach(() => {
  fake = new FakeTransport();
  answers = {
    detect_feed_intent: () => false,
    list_projects: () => [],
  };
  fake.respond = (call) => (answers[call.cmd] ? answers[call.cmd](call) : null);
  setTransport(fake);
  resetLiveTurn();
  useConversationStore.setState({
    ...initialConversationState,
    conversations: [{ id: "c1", projectId: "p1", title: "Release plan", createdAt: "", updatedAt: "" }],
    activeConversationId: "c1",
    messages: { c1: [] },
  });
  useProjectStore.setState({ ...initialProjectState, activeProjectId: "p1" });
  useSettingsStore.setState({ ...initialSettingsState });
  useTurnStore.setState({ ...initialTurnState });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  resetTransport();
});

describe("recentTurns", () => {
  const msg = (i: number, content = `m${i}`): Message => ({
    id: `id${i}`,
    conversationId: "c1",
    role: i % 2 ? "assistant" : "user",
    content,
    createdAt: "",
  });
  it("is empty for the first question and holds the last 12 earlier non-empty messages", () => {
    expect(recentTurns([msg(0)], "id0")).toEqual([]);
    const earlier = Array.from({ length: 20 }, (_, i) => msg(i, ` m${i} `));
    const turns = recentTurns([...earlier.slice(0, 15), msg(99, "  "), ...earlier.slice(15), msg(20)], "id20");
    expect(turns).toEqual(earlier.slice(8).map((m) => [m.role, m.content]));
    expect(turns[0]).toEqual(["user", " m8 "]);
  });
});

describe("sendChatTurn", () => {
  it("drops a typed prompt during a turn, refuses a spoken one without project, lets a typed link through", async () => {
    useConversationStore.setState({ isStreaming: true });
    expect(await sendChatTurn("hello")).toBe("");
    expect(fake.calls).toEqual([]);
    expect(list()).toEqual([]);

    useConversationStore.setState({ isStreaming: false });
    useProjectStore.setState({ activeProjectId: null });
    await expect(sendChatTurn("what is this", { fromVoice: true })).rejects.toBe(NO_PROJECT_FOR_TALK);
    expect(await sendChatTurn("what is this")).toBe("");
    expect(fake.calls).toEqual([]);

    const send = sendChatTurn("read https://example.com/doc please");
    await started("chat_with_claude");
    const args = fake.calls.find((c) => c.cmd === "chat_with_claude")!.args;
    expect(args).toMatchObject({ projectId: null, conversationId: "c1", planningMode: false, voiceMode: false, recentTurns: [] });
    fake.emit("claude-done-c1", null);
    await expect(send).resolves.toBe("");
  });

  it("is busy from its first moment: a second send before the question is saved is dropped", async () => {
    const first = sendChatTurn("First");
    expect(useConversationStore.getState().isStreaming).toBe(true);
    expect(await sendChatTurn("Second")).toBe("");
    await started("chat_with_claude");
    fake.emit("claude-chunk-c1", "One answer.");
    fake.emit("claude-done-c1", null);
    await expect(first).resolves.toBe("One answer.");
    expect(cmds().filter((c) => c === "chat_with_claude")).toHaveLength(1);
    expect(saved().map((m) => m.content)).toEqual(["First", "One answer."]);
    expect(list().map((m) => m.content)).toEqual(["First", "One answer."]);
  });

  it("saves the answer with the sources it was sent; without any, saves none", async () => {
    const sources = [{ source: "memory", sourcePath: "deploys.md", heading: "Deploy", score: 4.5 }];
    const ask = async (prompt: string, turn: number, citations?: typeof sources) => {
      const send = sendChatTurn(prompt);
      await started("chat_with_claude", turn);
      if (citations) fake.emit("rag-citations-c1", citations);
      fake.emit("claude-chunk-c1", "Run make deploy.");
      fake.emit("claude-done-c1", null);
      await send;
      return fake.calls.filter((c) => c.cmd === "save_message").at(-1)!.args as { message: Record<string, unknown> };
    };
    expect((await ask("How do we deploy?", 1, sources)).message.citations).toEqual(sources);
    expect(list()[1].citations).toEqual(sources);
    expect("citations" in (await ask("And roll back?", 2)).message).toBe(false);
  });

  it("shows and saves a cached answer once, with the hit's label", async () => {
    const send = sendChatTurn("How do we deploy?");
    await started("chat_with_claude");
    fake.emit("chat-model-c1", { label: "Cached answer", id: "qa-cache", provider: "cache" });
    fake.emit("qa-cache-hit-c1", { cached: true, entryId: "e", answer: "Run make deploy.", matchedQuestion: "q", similarity: 1, message: "Answered from memory" });
    fake.emit("claude-chunk-c1", "Run make deploy.");
    // The notice is the answering conversation's: a new, empty chat shows none.
    const notice = useTurnStore.getState().cacheNotice;
    expect(cacheNoticeFor(notice, "c1")).toBe("Answered from memory");
    expect(cacheNoticeFor(notice, "c2")).toBeNull();
    fake.emit("claude-done-c1", null);
    await expect(send).resolves.toBe("Run make deploy.");
    const [question, answer] = saved();
    expect(question).toMatchObject({ role: "user", content: "How do we deploy?" });
    expect(answer).toMatchObject({ role: "assistant", content: "Run make deploy.", modelLabel: "Cached answer", createdAt: list()[1].createdAt });
    expect(Date.parse(answer.createdAt)).toBeGreaterThan(Date.parse(question.createdAt));
    expect(list()[1]).toMatchObject({ content: "Run make deploy.", streaming: false });
    expect(useConversationStore.getState().isStreaming).toBe(false);
    expect(fake.listening()).toEqual([]);
  });

  it("keeps the chunks of a failed answer, appends the error and saves nothing", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const send = sendChatTurn("Explain");
    await started("chat_with_claude");
    fake.emit("claude-chunk-c1", "Part one. ");
    fake.emit("claude-chunk-c1", "Part two.");
    fake.emit("claude-error-c1", "All AI models failed. Check your API keys in Settings or CLI login.");
    await expect(send).resolves.toBe("Sorry, I hit an error: All AI models failed. Check your API keys in Settings or CLI login.");
    expect(list()[1].content).toBe("Part one. Part two.\n\nSorry, I hit an error: All AI models failed. Check your API keys in Settings or CLI login.");
    expect(saved().map((m) => m.role)).toEqual(["user"]);
    expect(error).toHaveBeenCalled();
    expect(fake.listening()).toEqual([]);
  });

  it("times out, dropping the subscriptions and keeping the partial answer unsaved", async () => {
    vi.useFakeTimers();
    const send = sendChatTurn("Slow one");
    const outcome = send.catch((e) => `rejected: ${e}`);
    await started("chat_with_claude");
    fake.emit("claude-chunk-c1", "half");
    vi.advanceTimersByTime(179_999);
    expect(useConversationStore.getState().isStreaming).toBe(true);
    vi.advanceTimersByTime(1);
    expect(await outcome).toBe(`rejected: ${TIMED_OUT}`);
    expect(fake.listening()).toEqual([]);
    expect(list()[1]).toMatchObject({ content: "half", streaming: false });
    expect(saved()).toHaveLength(1);
  });

  it("after Stop, a new prompt ends the old turn: its handlers see none of the new events", async () => {
    vi.useFakeTimers();
    const first = sendChatTurn("First");
    await started("chat_with_claude");
    fake.emit("claude-chunk-c1", "old ");
    await stopTurnWork();
    expect(fake.calls.at(-1)).toEqual({ cmd: "cancel_project_analysis", args: { projectId: "p1" } });
    expect(useTurnStore.getState().step?.message).toBe("Stopped by user.");
    expect(useConversationStore.getState().isStreaming).toBe(false);
    vi.advanceTimersByTime(1500);
    expect(useTurnStore.getState().step).toBeNull();

    const second = sendChatTurn("Second");
    await expect(first).resolves.toBe("");
    await started("chat_with_claude", 2);
    expect(fake.listening().sort()).toEqual(
      ["chat-model-c1", "claude-chunk-c1", "claude-done-c1", "claude-error-c1", "qa-cache-hit-c1", "rag-citations-c1"].sort(),
    );
    fake.emit("claude-chunk-c1", "new");
    fake.emit("claude-done-c1", null);
    await expect(second).resolves.toBe("new");
    const answers = list().filter((m) => m.role === "assistant");
    expect(answers.map((m) => [m.content, m.streaming])).toEqual([
      ["old ", false],
      ["new", false],
    ]);
    expect(saved().map((m) => m.content)).toEqual(["First", "Second", "new"]);
  });

  it("a spoken prompt waits 45 s for a running turn, then ends it first", async () => {
    vi.useFakeTimers();
    useSettingsStore.setState({ agenticMode: false });
    const first = sendChatTurn("First");
    await started("chat_with_claude");
    const spoken = sendChatTurn("Spoken", { fromVoice: true });
    await settle(20);
    expect(cmds().filter((c) => c === "save_message")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(45_000);
    await expect(first).resolves.toBe("");
    await started("chat_with_claude", 2);
    expect(fake.calls.filter((c) => c.cmd === "chat_with_claude")[1].args).toMatchObject({ voiceMode: true, prompt: "Spoken" });
    fake.emit("claude-chunk-c1", "heard");
    fake.emit("claude-done-c1", null);
    await expect(spoken).resolves.toBe("heard");
    expect(list().filter((m) => m.role === "assistant").map((m) => m.content)).toEqual(["", "heard"]);
  });

  it("routes by agentic and planning mode; a failing feed check counts as no feed", async () => {
    vi.useFakeTimers();
    useSettingsStore.setState({ agenticMode: true, planningMode: false });
    const agent = sendChatTurn("Analyse the repo");
    await started("run_agent_task");
    expect(fake.calls.find((c) => c.cmd === "run_agent_task")!.args).toEqual({ conversationId: "c1", projectId: "p1", prompt: "Analyse the repo" });
    expect(useTurnStore.getState().step).toEqual({ step: "planning", message: "Agent is working...", progress: 0, total: 6 });
    fake.emit("agent-step-c1", { step: "fetching", message: "Fetching", progress: 1, total: 6 });
    expect(useTurnStore.getState().step?.step).toBe("fetching");
    fake.emit("agent-project-c1", { projectId: "p9", projectName: "New" });
    expect(useTurnStore.getState().feedProjectId).toBe("p9");
    fake.emit("claude-chunk-c1", "Done.");
    fake.emit("claude-done-c1", null);
    await expect(agent).resolves.toBe("Done.");

    useSettingsStore.setState({ planningMode: true });
    answers.detect_feed_intent = () => {
      throw "feed check failed";
    };
    const planned = sendChatTurn("Plan the migration").catch((e) => `rejected: ${e}`);
    await started("chat_with_claude");
    expect(fake.calls.find((c) => c.cmd === "chat_with_claude")!.args).toMatchObject({ planningMode: true });
    await vi.advanceTimersByTimeAsync(299_999);
    expect(useConversationStore.getState().isStreaming).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(await planned).toBe(`rejected: ${TIMED_OUT}`);
  });

  it("rejects with the command's error and with a failed save of the question", async () => {
    answers.chat_with_claude = () => {
      throw "Conversation not found";
    };
    await expect(sendChatTurn("Hi")).rejects.toBe("Conversation not found");
    expect(useConversationStore.getState().isStreaming).toBe(false);
    expect(fake.listening()).toEqual([]);

    answers.save_message = () => {
      throw "disk full";
    };
    await expect(sendChatTurn("Again")).rejects.toBe("disk full");
    expect(cmds().filter((c) => c === "chat_with_claude")).toHaveLength(1);
    expect(useConversationStore.getState().isStreaming).toBe(false);
  });

  it("keeps an answer whose save fails and still resolves", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    let saves = 0;
    answers.save_message = () => {
      if (++saves === 2) throw "database is locked";
      return null;
    };
    const send = sendChatTurn("Hi");
    await started("chat_with_claude");
    fake.emit("claude-chunk-c1", "Hello!");
    fake.emit("claude-done-c1", null);
    await expect(send).resolves.toBe("Hello!");
    expect(error).toHaveBeenCalledWith("Failed to save assistant message:", "database is locked");
    expect(list()[1]).toMatchObject({ content: "Hello!", streaming: false });
  });
});
