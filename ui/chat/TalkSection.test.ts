import { describe, expect, it } from "vitest";
import type { Message } from "../shared/message";
import { talkViewFor } from "./TalkSection";
import { getContextTurns } from "./talkContext";

const msg = (i: number, role: Message["role"], content: string): Message => ({
  id: `m${i}`,
  conversationId: "c",
  role,
  content,
  createdAt: new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString(),
});

describe("getContextTurns", () => {
  it("keeps the last eight non-blank turns, trimmed and cut to 600 code points", () => {
    const long = "😀".repeat(700);
    const messages = [
      msg(0, "user", "first"),
      msg(1, "assistant", "second"),
      msg(2, "user", "third"),
      msg(3, "assistant", `  ${long}  `),
      msg(4, "user", "   "),
      msg(5, "assistant", "fifth"),
      msg(6, "user", " sixth "),
      msg(7, "assistant", "seventh"),
      msg(8, "user", "eighth"),
      msg(9, "assistant", "ninth"),
    ];
    const turns = getContextTurns(messages);
    expect(turns.map((t) => t.text.slice(0, 6))).toEqual(["second", "third", "😀😀😀", "fifth", "sixth", "sevent", "eighth", "ninth"]);
    expect(Array.from(turns[2].text)).toHaveLength(600);
    expect(turns[2].role).toBe("assistant");
  });
});

describe("talkViewFor", () => {
  it.each([
    [false, true, true, "dock"],
    [true, true, true, "expanded"],
    [true, false, true, "orb"],
    [true, false, false, "overlay"],
  ] as const)("active %s, expanded %s, orb %s: %s", (active, expanded, orb, view) => {
    expect(talkViewFor(active, expanded, orb)).toBe(view);
  });
});
