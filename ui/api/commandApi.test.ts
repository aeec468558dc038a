import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { commandApi } from "./commandApi";
import { COMMAND_TABLE, methodName } from "./commandTable";
import { resetTransport, setTransport } from "./transport";
import { FakeTransport, settle } from "../test/fakeTransport";

let fake: FakeTransport;
const api = commandApi as unknown as Record<string, (...args: unknown[]) => Promise<unknown>>;
const noop = () => undefined;

beforeEach(() => {
  fake = new FakeTransport();
  setTransport(fake);
});
afterEach(() => resetTransport());

const sent = () => JSON.stringify(fake.calls.at(-1)?.args);

describe("argument objects", () => {
  it("sends the exact key objects of the edge cases", async () => {
    await commandApi.listProjects();
    expect(fake.calls.at(-1)?.cmd).toBe("list_projects");
    expect(sent()).toBe('{"orgId":null}');

    await commandApi.speakText("hi", "female");
    expect(sent()).toBe('{"text":"hi","gender":"female","fast":null,"engine":null}');

    await commandApi.importKnowledgeFiles("p1", ["/a.md", "/b"]);
    expect(sent()).toBe('{"projectId":"p1","sourcePaths":["/a.md","/b"],"onDuplicate":"keepBoth"}');
  });

  it("has one method per command and nothing else but on()", () => {
    const expected = COMMAND_TABLE.map((c) => methodName(c.name)).sort();
    const actual = Object.keys(commandApi).filter((k) => k !== "on").sort();
    expect(COMMAND_TABLE).toHaveLength(93);
    expect(actual).toEqual(expected);
  });

  // Methods whose positional form is not the table's key order.
  const special = new Set([
    "save_chat_to_context",
    "find_similar_journal_entries",
    "speak_text",
    "chat_with_claude",
    "run_agent_task",
    "feed_knowledge_source",
    "feed_local_files",
    "analyze_project",
    "save_message",
  ]);
  const defaults: Record<string, unknown> = { onDuplicate: "keepBoth" };

  it.each(COMMAND_TABLE.filter((c) => !special.has(c.name)).map((c) => [c.name, c] as const))(
    "%s sends its keys in order, absent optionals as null",
    async (name, entry) => {
      const positional = entry.args.map((a) => (a.optional ? undefined : `v:${a.key}`));
      await api[methodName(name)](...positional);
      const call = fake.calls.at(-1)!;
      expect(call.cmd).toBe(name);
      const expected = Object.fromEntries(
        entry.args.map((a) => [a.key, a.optional ? (defaults[a.key] ?? null) : `v:${a.key}`]),
      );
      expect(JSON.stringify(call.args)).toBe(JSON.stringify(expected));
    },
  );

  it("takes one record where the command does", async () => {
    await commandApi.saveChatToContext({ projectId: "p", conversationId: "c", userText: "u", assistantText: "a" });
    expect(sent()).toBe('{"projectId":"p","conversationId":"c","userText":"u","assistantText":"a","contextId":null}');
    await commandApi.findSimilarJournalEntries({ projectId: "p", limit: 3 });
    expect(sent()).toBe('{"projectId":"p","tags":null,"query":null,"domain":null,"excludeId":null,"limit":3}');
    await commandApi.speakText("x", "male", { fast: true });
    expect(sent()).toBe('{"text":"x","gender":"male","fast":true,"engine":null}');
  });

  it("sends bytes as Base64 and only the stored message fields", async () => {
    await commandApi.saveTempUpload(new Uint8Array([0, 255, 104, 105]), "a.bin");
    expect(sent()).toBe('{"bytesBase64":"AP9oaQ==","filename":"a.bin"}');
    await commandApi.saveMessage({
      id: "m",
      conversationId: "c",
      role: "assistant",
      content: "x",
      createdAt: "t",
      streaming: true,
      citations: [],
    } as never);
    expect(sent()).toBe('{"message":{"id":"m","conversationId":"c","role":"assistant","content":"x","createdAt":"t"}}');
  });

  it("sends the streaming commands' keys with their defaults", async () => {
    await commandApi.chatWithClaude("p", "c", "hello", noop, noop, noop);
    expect(sent()).toBe(
      '{"projectId":"p","conversationId":"c","prompt":"hello","planningMode":false,"voiceMode":false,"recentTurns":null}',
    );
    await commandApi.runAgentTask("c", undefined, "go", noop, noop, noop, noop, noop);
    expect(sent()).toBe('{"conversationId":"c","projectId":null,"prompt":"go"}');
    await commandApi.feedKnowledgeSource("c", "feed x", null, noop, noop, noop, noop, noop);
    expect(sent()).toBe('{"conversationId":"c","prompt":"feed x","projectId":null}');
    await commandApi.feedLocalFiles("c", ["/f"], "p", undefined, noop, noop, noop, noop, noop);
    expect(sent()).toBe('{"conversationId":"c","projectId":"p","paths":["/f"],"note":null,"onDuplicate":"keepBoth"}');
    await commandApi.analyzeProject("p", noop, noop);
    expect(sent()).toBe('{"projectId":"p"}');
  });

  it("passes results and rejections through unchanged", async () => {
    fake.respond = ({ cmd }) => {
      if (cmd === "list_messages") throw "Conversation not found";
      return { theme: "obsidian" };
    };
    await expect(commandApi.getSettings()).resolves.toEqual({ theme: "obsidian" });
    await expect(commandApi.listMessages("x")).rejects.toBe("Conversation not found");
    await expect(commandApi.cancelFeedMap("c")).resolves.toBeUndefined();
  });
});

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
    await commandApi.chatWithClaude("p", "c1", "q", noop, noop, noop);
    expect(fake.subscribedEvents()).toEqual(chatEvents("c1").slice(4));
  });

  it("subscribes to seven in order and sends the command after the seventh acknowledgement", async () => {
    fake = new FakeTransport(true);
    setTransport(fake);
    const pending = commandApi.chatWithClaude("p", "c1", "q", noop, noop, noop, noop, noop, false, noop, false, null, noop);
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
    await commandApi.chatWithClaude("p", "c2", "q", (c) => chunks.push(c), noop, (e) => errors.push(e));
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
    const end = await commandApi.runAgentTask("c3", null, "x", noop, noop, noop, () => done++, noop, noop);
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
    await expect(commandApi.feedLocalFiles("c4", [], null, null, noop, noop, noop, noop, noop, noop)).rejects.toBe(
      "No files selected. Drop or attach markdown / PDF files to feed.",
    );
    expect(fake.subscribedEvents()).toHaveLength(6);
    expect(fake.listening()).toEqual([]);
  });

  it("a refused subscription rejects before the command is sent", async () => {
    fake.refuse.add("claude-done-c5");
    await expect(commandApi.chatWithClaude("p", "c5", "q", noop, noop, noop)).rejects.toBe(
      "listener refused: claude-done-c5",
    );
    expect(fake.calls).toHaveLength(0);
    expect(fake.listening()).toEqual([]);
  });

  it("analyzeProject resolves only after the command has returned", async () => {
    let finish!: () => void;
    fake.respond = () => new Promise<null>((r) => (finish = () => r(null)));
    const progress: unknown[] = [];
    let resolved = false;
    const call = commandApi.analyzeProject("p9", (p) => progress.push(p), noop).then((end) => {
      resolved = true;
      return end;
    });
    await settle(10);
    fake.emit("analysis-progress-p9", { step: "scanning", progress: 1, total: 5, message: "m" });
    expect(progress).toHaveLength(1);
    expect(resolved).toBe(false);
    finish();
    const end = await call;
    expect(resolved).toBe(true);
    end();
    expect(fake.listening()).toEqual([]);
  });
});

describe("knowledge repository progress", () => {
  it("subscribes to nothing without a callback", async () => {
    await commandApi.syncKnowledgeRepo();
    expect(fake.subscribedEvents()).toEqual([]);
    expect(fake.calls.map((c) => c.cmd)).toEqual(["sync_knowledge_repo"]);
  });

  it("ends its subscription after a rejection", async () => {
    fake.respond = () => {
      throw "Knowledge repository URL is not configured. Add it in Settings before publishing.";
    };
    const seen: unknown[] = [];
    await expect(commandApi.publishMemoryToKb("p", (p) => seen.push(p))).rejects.toBe(
      "Knowledge repository URL is not configured. Add it in Settings before publishing.",
    );
    expect(fake.subscribedEvents()).toEqual(["kb-sync-progress"]);
    expect(fake.listening()).toEqual([]);
  });

  it("gives each payload to the callback while the command runs", async () => {
    const seen: unknown[] = [];
    fake.respond = () => {
      fake.emit("kb-sync-progress", { step: "pull", message: "Pulling" });
      return { syncing: false };
    };
    await expect(commandApi.syncKnowledgeRepo((p) => seen.push(p))).resolves.toEqual({ syncing: false });
    expect(seen).toEqual([{ step: "pull", message: "Pulling" }]);
    expect(fake.listening()).toEqual([]);
  });
});
