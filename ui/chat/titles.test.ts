import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { autoTitle, displayTitle, emptyChatTitle, isPlaceholderTitle, titleFromText } from "./titles";
import { initialConversationState, useConversationStore } from "../shared/conversationStore";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport } from "../test/fakeTransport";

describe("isPlaceholderTitle", () => {
  it.each([
    ["", true],
    ["   ", true],
    ["New Conversation", true],
    ["  new chat  ", true],
    ["NEW CHAT 3", true],
    ["New chat 2024-05-01", true],
    ["untitled", true],
    ["Empty chat · May 1, 10:02", true],
    ["chat · 2", true],
    ["Chat   • x", true],
    ["chat-1", true],
    ["chat —", true],
    ["chat\u2014later", true],
    ["chats", false],
    ["chat about rust", false],
    ["Untitled chat", false],
    ["My new chat", false],
  ])("%j → %s", (title, expected) => {
    expect(isPlaceholderTitle(title)).toBe(expected);
  });
});

describe("titleFromText", () => {
  const words = (first: number, total: number) => {
    // "a" × first, a space, then "b" up to the total length, no other space.
    const head = "a".repeat(first);
    return `${head} ${"b".repeat(total - first - 1)}`;
  };

  it.each([
    ["the first question sentence", "How do I deploy? Then more text here.", "How do I deploy"],
    ["code block and link only", "```js\nconst x = 1;\n```\nhttps://example.com/a?b=c", "Untitled chat"],
    ["markup runs removed", "## **Release** _notes_ > [draft]", "Release notes draft"],
    ["inline code removed", "Why does `npm ci` fail!", "Why does fail"],
    ["scheme in any case", "See HTTPS://x.y/z now", "See now"],
    ["only punctuation kept whole", "...", "..."],
    ["space at 43", words(43, 60), `${"a".repeat(43)}\u2026`],
    ["only space at 15", words(15, 60), `${"a".repeat(15)} ${"b".repeat(32)}\u2026`],
    ["exactly the limit", "c".repeat(48), "c".repeat(48)],
  ])("%s", (_name, text, expected) => {
    expect(titleFromText(text)).toBe(expected);
  });

  it("never splits an emoji that sits across the 48th position", () => {
    const text = `${"x".repeat(47)}\u{1F600}\u{1F600}tail`;
    const title = titleFromText(text);
    expect(title).toBe(`${"x".repeat(47)}\u{1F600}\u2026`);
    const loneSurrogate = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
    expect(loneSurrogate.test(title)).toBe(false);
    expect(Array.from(title)).toHaveLength(49);
  });

  it("honours a smaller limit", () => {
    expect(titleFromText("one two three four five six seven", 10)).toBe("one two th\u2026");
  });
});

describe("display titles", () => {
  it("shows placeholders as Empty chat", () => {
    expect(displayTitle("New chat")).toBe("Empty chat");
    expect(displayTitle("Deploy notes")).toBe("Deploy notes");
  });

  it("titles an empty chat with the local short month, day and time", () => {
    const at = new Date(2026, 4, 3, 9, 5);
    const expected = at.toLocaleString(undefined, { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" });
    expect(emptyChatTitle(at)).toBe(`Empty chat \u00B7 ${expected}`);
  });
});

describe("autoTitle", () => {
  let fake: FakeTransport;
  beforeEach(() => {
    fake = new FakeTransport();
    setTransport(fake);
    useConversationStore.setState({
      ...initialConversationState,
      conversations: [
        { id: "c1", projectId: "p", title: "New chat", createdAt: "t0", updatedAt: "t0" },
        { id: "c2", projectId: "p", title: "Kept", createdAt: "t0", updatedAt: "t0" },
      ],
    });
  });
  afterEach(() => resetTransport());

  it("retitles a placeholder conversation from the text and stores title and time", async () => {
    fake.respond = ({ args }) => ({ id: "c1", projectId: "p", title: args.title, createdAt: "t0", updatedAt: "t1" });
    await autoTitle("c1", "How do I deploy? More.");
    expect(fake.calls).toEqual([{ cmd: "update_conversation_title", args: { id: "c1", title: "How do I deploy" } }]);
    const c1 = useConversationStore.getState().conversations[0];
    expect([c1.id, c1.title, c1.updatedAt]).toEqual(["c1", "How do I deploy", "t1"]);
  });

  it("does nothing for a real title or an unknown conversation", async () => {
    await autoTitle("c2", "x");
    await autoTitle("nope", "x");
    expect(fake.calls).toEqual([]);
  });

  it("logs a warning and keeps the title when the command fails", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    fake.respond = () => {
      throw "Conversation not found";
    };
    await autoTitle("c1", "Hello");
    expect(warn).toHaveBeenCalledWith("Failed to auto-title conversation:", "Conversation not found");
    expect(useConversationStore.getState().conversations[0].title).toBe("New chat");
    warn.mockRestore();
  });
});
