import { describe, expect, it } from "vitest";
import { orbLook, orbStatusLabel, talkStatus, type TalkStatusInput } from "./talkText";
import type { TalkPhase } from "./talkState";
import { NO_MICROPHONE_TEXT, PERMISSION_TEXT } from "./microphone";

const idle: TalkStatusInput = { active: false, phase: "idle", interim: "", outputMuted: false, talkMode: "classic" };
const on = (phase: TalkPhase, interim = "", more: Partial<TalkStatusInput> = {}): TalkStatusInput => ({
  ...idle,
  active: true,
  phase,
  interim,
  ...more,
});

describe("talkStatus", () => {
  it.each<[string, TalkStatusInput, string]>([
    ["realtime ready", { ...idle, talkMode: "realtime" }, "Quenza Voice ready"],
    ["classic ready", idle, "Voice ready"],
    ["plan before read", { ...idle, planningMode: true, readMode: true }, "Plan mode · build asks become grounded plans"],
    ["read mode", { ...idle, readMode: true }, "Read mode · replies spoken aloud"],
    ["reading aloud wins", { ...idle, readSpeaking: true, planningMode: true }, "Reading aloud…"],
    ["plan ignored during talk", on("listening", "", { planningMode: true }), "Listening…"],
    ["looking up", on("thinking", "Looking Up the knowledge"), "Looking up knowledge…"],
    ["reconnecting", on("listening", "Reconnecting (2/5)"), "Reconnecting…"],
    ["loading", on("loading"), "Connecting…"],
    ["push-to-talk interim", on("listening", "Push-to-talk: hold Space"), "Push-to-talk: hold Space"],
    ["plain listening", on("listening", "you said hello"), "Listening…"],
    ["thinking", on("thinking", "x"), "Thinking…"],
    ["speaking", on("speaking"), "Speaking…"],
    ["speaking muted", on("speaking", "", { outputMuted: true }), "Speaking (muted)"],
    ["unsupported", on("unsupported"), "Voice unavailable"],
    ["error", on("error"), "Voice error"],
    ["idle phase during talk", on("idle"), "Starting…"],
    ["no microphone after a start", { ...idle, phase: "error", error: NO_MICROPHONE_TEXT, planningMode: true }, "Microphone unavailable"],
    ["microphone refused after a start", { ...idle, phase: "error", error: PERMISSION_TEXT }, "Microphone unavailable"],
    ["another start failure", { ...idle, phase: "error", error: "Could not start audio source" }, "Voice error"],
  ])("%s", (_name, input, want) => {
    expect(talkStatus(input)).toBe(want);
  });
});

describe("orbStatusLabel", () => {
  it.each<[TalkPhase, string, boolean, string]>([
    ["thinking", "Searching the public web…", false, "Searching the public web…"],
    ["listening", "looking up sources", false, "looking up sources"],
    ["loading", "", false, "Connecting…"],
    ["listening", "Hold Space to talk", false, "Hold Space to talk"],
    ["listening", "heard you", false, "Listening"],
    ["thinking", "", false, "Thinking"],
    ["thinking", "Composing", false, "Composing"],
    ["speaking", "", true, "Speaking (muted)"],
    ["speaking", "", false, "Speaking"],
    ["error", "", false, "Something went wrong"],
    ["idle", "", false, "Talk"],
  ])("%s %j", (phase, interim, outputMuted, want) => {
    expect(orbStatusLabel({ phase, interim, outputMuted })).toBe(want);
  });
});

describe("orbLook", () => {
  it.each<[TalkPhase, string, string, string, number]>([
    ["error", "", "error", "still", 1],
    ["thinking", "", "busy", "pulse", 1.02],
    ["listening", "Looking up…", "busy", "pulse", 1.02],
    ["speaking", "", "speaking", "pulse", 1.05],
    ["listening", "", "ready", "ping", 1],
    ["idle", "", "ready", "still", 1],
  ])("%s %j", (phase, interim, tone, ring, scale) => {
    const look = orbLook(phase, interim);
    expect([look.tone, look.ring, look.coreScale]).toEqual([tone, ring, scale]);
  });
});
