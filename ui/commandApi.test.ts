import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { commandApi } from "./commandApi";
import { COMMAND_TABLE, methodName } from "./api/commandTable";
import { resetTransport, setTransport } from "./api/transport";
import { FakeTransport } from "./test/fakeTransport";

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
    "confirm_feed_map",
    "analyze_project",
    "save_message",
    "publish_note_to_kb",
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
    await commandApi.publishNoteToKb({ projectId: "p", title: "t", noteType: "notes", content: "c" });
    expect(sent()).toBe('{"projectId":"p","title":"t","noteType":"notes","content":"c"}');
    await commandApi.confirmFeedMap({ conversationId: "c", sourceUrl: "u", choiceFolder: undefined, choiceProjectId: undefined, createNew: true });
    expect(sent()).toBe('{"conversationId":"c","sourceUrl":"u","choiceFolder":null,"choiceProjectId":null,"createNew":true}');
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
    await commandApi.chatWithClaude({ projectId: "p", conversationId: "c", prompt: "hello", onChunk: noop, onDone: noop, onError: noop });
    expect(sent()).toBe(
      '{"projectId":"p","conversationId":"c","prompt":"hello","planningMode":false,"voiceMode":false,"recentTurns":null}',
    );
    await commandApi.runAgentTask({ conversationId: "c", projectId: undefined, prompt: "go", onStep: noop, onChunk: noop, onProject: noop, onDone: noop, onError: noop });
    expect(sent()).toBe('{"conversationId":"c","projectId":null,"prompt":"go"}');
    await commandApi.feedKnowledgeSource({ conversationId: "c", prompt: "feed x", projectId: null, onStep: noop, onChunk: noop, onProject: noop, onDone: noop, onError: noop });
    expect(sent()).toBe('{"conversationId":"c","prompt":"feed x","projectId":null}');
    await commandApi.feedLocalFiles({ conversationId: "c", paths: ["/f"], projectId: "p", note: undefined, onStep: noop, onChunk: noop, onProject: noop, onDone: noop, onError: noop });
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
