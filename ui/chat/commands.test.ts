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
    await chatCommands.chatWithClaude("p", "c1", "q", noop, noop, noop);
    expect(fake.subscribedEvents()).toEqual(chatEvents("c1").slice(4));
  });

  it("subscribes to seven in order and sends the command after the seventh acknowledgement", async () => {
    fake = new FakeTransport(true);
    setTransport(fake);
    const pending = chatCommands.chatWithClaude("p", "c1", "q", noop, noop, noop, noop, noop, false, noop, false, null, noop);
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
    await chatCommands.chatWithClaude("p", "c2", "q", (c) => chunks.push(c), noop, (e) => errors.push(e));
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
    const end = await chatCommands.runAgentTask("c3", null, "x", noop, noop, noop, () => done++, noop, noop);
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
    await expect(chatCommands.feedLocalFiles("c4", [], null, null, noop, noop, noop, noop, noop, noop)).rejects.toBe(
      "No files selected. Drop or attach markdown / PDF files to feed.",
    );
    expect(fake.subscribedEvents()).toHaveLength(6);
    expect(fake.listening()).toEqual([]);
  });

  it("a refused subscription rejects before the command is sent", async () => {
    fake.refuse.add("claude-done-c5");
    await expect(chatCommands.chatWithClaude("p", "c5", "q", noop, noop, noop)).rejects.toBe(
      "listener refused: claude-done-c5",
    );
    expect(fake.calls).toHaveLength(0);
    expect(fake.listening()).toEqual([]);
  });
});
