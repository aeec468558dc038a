import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { chatCommands } from "./commands";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport, settle } from "../test/fakeTransport";

let fake: FakeTransport;
const noop = () => undefined;

beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
});
afterEach(() => resetTransport());

describe("streaming calls", () => {
  const chatEvents = (id: string) => [
    `qa-cache-hit-${id}`,
    `rag-citations-${id}`,
    `agent-step-${id}`,
    `chat-model-${id}`,
    `claude-chunk-${id}`,
    `claude-done-${id}`,
    `claude-error-${id}`,
  ];

  it("subscribes to the three required events without optional callbacks", async () => {
    await chatCommands.chatWithClaude({ projectId: "p", conversationId: "c1", prompt: "q", onChunk: noop, onDone: noop, onError: noop });
    expect(fake.subscribedEvents()).toEqual(chatEvents("c1").slice(4));
  });

  it("subscribes to seven in order and sends the command after the seventh acknowledgement", async () => {
    fake = new FakeTransport(true);
    setTransport(fake);
    const pending = chatCommands.chatWithClaude({
      projectId: "p",
      conversationId: "c1",
      prompt: "q",
      onChunk: noop,
      onDone: noop,
      onError: noop,
      onCacheHit: noop,
      onCitations: noop,
      planningMode: false,
      onStep: noop,
      voiceMode: false,
      recentTurns: null,
      onModel: noop,
    });
    for (let i = 0; i < 7; i++) {
      await settle();
      expect(fake.calls).toHaveLength(0);
      expect(fake.subscribedEvents()).toHaveLength(i + 1);
      fake.ack();
    }
    await pending;
    expect(fake.subscribedEvents()).toEqual(chatEvents("c1"));
    expect(fake.log.map((l) => l.kind).slice(-1)).toEqual(["invoke"]);
    expect(fake.log.filter((l) => l.kind !== "listen").map((l) => l.kind)).toEqual([...Array(7).fill("ack"), "invoke"]);
  });

  it("after an error, later chunks reach nothing and every subscription has ended", async () => {
    const chunks: string[] = [];
    const errors: string[] = [];
    await chatCommands.chatWithClaude({
      projectId: "p",
      conversationId: "c2",
      prompt: "q",
      onChunk: (c) => chunks.push(c),
      onDone: noop,
      onError: (e) => errors.push(e),
    });
    fake.emit("claude-chunk-c2", "one ");
    fake.emit("claude-chunk-c2", "two");
    fake.emit("claude-error-c2", "All AI models failed. Check your API keys in Settings or CLI login.");
    fake.emit("claude-chunk-c2", "late");
    expect(chunks).toEqual(["one ", "two"]);
    expect(errors).toEqual(["All AI models failed. Check your API keys in Settings or CLI login."]);
    expect(fake.listening()).toEqual([]);
  });

  it("done ends every subscription, and the end-all function is idempotent", async () => {
    let done = 0;
    const end = await chatCommands.runAgentTask({
      conversationId: "c3",
      projectId: null,
      prompt: "x",
      onStep: noop,
      onChunk: noop,
      onProject: noop,
      onDone: () => done++,
      onError: noop,
      onFeedMapConfirm: noop,
    });
    expect(fake.listening()).toHaveLength(6);
    fake.emit("claude-done-c3", null);
    fake.emit("claude-done-c3", null);
    expect(done).toBe(1);
    expect(fake.listening()).toEqual([]);
    const unlistens = fake.log.filter((l) => l.kind === "unlisten").length;
    end();
    end();
    expect(fake.log.filter((l) => l.kind === "unlisten").length).toBe(unlistens);
  });

  it("a rejected command ends every subscription and rejects with the back end's text", async () => {
    fake.respond = () => {
      throw "No files selected. Drop or attach markdown / PDF files to feed.";
    };
    const feed = chatCommands.feedLocalFiles({
      conversationId: "c4",
      paths: [],
      projectId: null,
      note: null,
      onStep: noop,
      onChunk: noop,
      onProject: noop,
      onDone: noop,
      onError: noop,
      onModel: noop,
    });
    await expect(feed).rejects.toBe("No files selected. Drop or attach markdown / PDF files to feed.");
    expect(fake.subscribedEvents()).toHaveLength(6);
    expect(fake.listening()).toEqual([]);
  });

  it("a refused subscription rejects before the command is sent", async () => {
    fake.refuse.add("claude-done-c5");
    await expect(chatCommands.chatWithClaude({ projectId: "p", conversationId: "c5", prompt: "q", onChunk: noop, onDone: noop, onError: noop })).rejects.toBe(
      "listener refused: claude-done-c5",
    );
    expect(fake.calls).toHaveLength(0);
    expect(fake.listening()).toEqual([]);
  });
});
