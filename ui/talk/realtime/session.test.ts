import { describe, expect, it } from "vitest";
import { addUsage, emptyUsage, realtimeVoiceFor, seedTurns, sessionEndText, usageLabel } from "./session";

describe("usage estimate", () => {
  it("prices one answer and labels it", () => {
    const u = addUsage(emptyUsage(), JSON.stringify({ inputTokens: 1500, outputTokens: 2300, inputAudioTokens: 1000, outputAudioTokens: 2000, inputTextTokens: 500, outputTextTokens: 300, cachedTokens: null }));
    expect(u).toMatchObject({ turns: 1, inputTokens: 1500, outputTokens: 2300 });
    expect(u.costUsd).toBeCloseTo(0.1668, 10);
    expect(usageLabel(u)).toBe("~$0.17 · 1 turn");
  });

  it.each([
    ["snake case, text derived from the totals", { input_tokens: 1000, output_tokens: 0 }, "~$0.004 · 1 turn"],
    ["cached input at its own price", { inputTokens: 1000, outputTokens: 0, inputTextTokens: 1000, cachedTokens: 1000 }, "~$0.000 · 1 turn"],
    ["text out from the total less audio", { inputTokens: 0, outputTokens: 1000, outputAudioTokens: 500 }, "~$0.04 · 1 turn"],
  ])("%s", (_name, data, label) => {
    expect(usageLabel(addUsage(emptyUsage(), JSON.stringify(data)))).toBe(label);
  });

  it("ignores reports without tokens or JSON and counts turns", () => {
    const none = emptyUsage();
    expect(addUsage(none, "not json")).toBe(none);
    expect(addUsage(none, JSON.stringify({ inputTokens: 0, outputTokens: 0 }))).toBe(none);
    expect(addUsage(none, "null")).toBe(none);
    expect(usageLabel(none)).toBe("");
    const one = JSON.stringify({ inputTokens: 1000, outputTokens: 0 });
    expect(usageLabel(addUsage(addUsage(none, one), one))).toBe("~$0.008 · 2 turns");
  });
});

describe("session rules", () => {
  it("seeds the last eight non-blank turns, the conversation's first", () => {
    const conv = Array.from({ length: 6 }, (_, i) => ({ role: "user" as const, text: ` c${i} ` }));
    const talk = [{ role: "assistant" as const, text: "t0" }, { role: "user" as const, text: "  " }, { role: "user" as const, text: "t1" }, { role: "assistant" as const, text: "t2" }];
    expect(seedTurns(conv, talk).map((t) => t.text)).toEqual(["c1", "c2", "c3", "c4", "c5", "t0", "t1", "t2"]);
  });

  it.each([
    ["auto", "male", "ash"],
    ["", "female", "coral"],
    [null, "other", "coral"],
    ["verse", "male", "verse"],
  ])("voice %j for %j is %j", (voice, gender, want) => {
    expect(realtimeVoiceFor(voice, gender)).toBe(want);
  });

  it.each([
    ["idle", "Talk ended after silence — tap Talk to resume"],
    ["max_duration", "Talk ended after 15 minutes — tap Talk to continue"],
    ["other", "Talk ended"],
  ])("ends for %j with %j", (reason, text) => {
    expect(sessionEndText(reason, 15)).toBe(text);
  });
});
