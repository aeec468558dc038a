import { describe, expect, it } from "vitest";
import { isJunkUtterance, isPatiencePhrase, normalizeCommandText, parseVoiceCommand } from "./phrases";

describe("voice phrase rules", () => {
  it("normalises punctuation and spaces", () => {
    expect(normalizeCommandText("  I'm   WAITING!! ")).toBe("i m waiting");
    expect(normalizeCommandText("“quoted”")).toBe("“quoted”");
  });

  it.each([
    ["Stop.", "mute"],
    ["STOP", "mute"],
    ["please stop talking", "mute"],
    ["please be quiet", "mute"],
    ["please start", "unmute"],
    ["Go ahead!", "unmute"],
    ["start talking now", null],
    ["stop the music", null],
    ["one two three four five six seven", null],
    ["", null],
  ])("parseVoiceCommand(%j) is %j", (text, want) => {
    expect(parseVoiceCommand(text)).toBe(want);
  });

  it.each([
    ["i am waiting for you", true],
    ["I'm waiting, no hurry at all", true],
    ["i am waiting one two three four five", true],
    ["i am waiting one two three four five six", false],
    ["okay", true],
    ["okay then", false],
    ["", false],
  ])("isPatiencePhrase(%j) is %j", (text, want) => {
    expect(isPatiencePhrase(text)).toBe(want);
  });

  it.each([
    ["Thank you.", true],
    ["[ music ]", true],
    ["um", true],
    ["the", true],
    ["ok", true],
    ["what", true],
    ["what?", true],
    ["is it the", true],
    ["tell me about the", true],
    ["12345", true],
    ["?!", true],
    ["Subtitles by Someone.", true],
    ["hm", true],
    ["yes", false],
    ["no.", false],
    ["hi", false],
    ["API", false],
    ["k8s-ops", false],
    ["refunds", false],
    ["what is the refund policy", false],
  ])("isJunkUtterance(%j) is %j", (text, want) => {
    expect(isJunkUtterance(text)).toBe(want);
  });
});
