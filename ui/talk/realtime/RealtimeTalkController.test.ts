import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DISABLED_TEXT, RealtimeTalkController, type RealtimeControllerOptions } from "./RealtimeTalkController";
import { resetTransport, setTransport } from "../../api/transport";
import { FakeTransport, settle } from "../../test/fakeTransport";
import { NO_MICROPHONE_TEXT, PERMISSION_TEXT } from "../microphone";

class FakeContext {
  state = "running";
  currentTime = 0;
  sampleRate = 48000;
  destination = {};
  createMediaStreamSource = () => ({ connect() {}, disconnect() {} });
  createScriptProcessor = () => ({ onaudioprocess: null, connect() {}, disconnect() {} });
  createGain = () => ({ gain: { value: 1, setValueAtTime() {} }, connect() {} });
  resume = async () => {};
  close = async () => {
    this.state = "closed";
  };
}

let fake: FakeTransport;
let startFailure: string | null;
const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);
const emit = (payload: Record<string, unknown>) => fake.emit("realtime-event", payload);

let fatal: string[];
let saved: Array<[string, string]>;
function makeController(extra: Partial<RealtimeControllerOptions> = {}) {
  fatal = [];
  saved = [];
  return new RealtimeTalkController({
    projectId: "p1",
    enabled: true,
    onFatalError: (m) => fatal.push(m),
    onFinalTranscript: (role, text) => saved.push([role, text]),
    ...extra,
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  startFailure = null;
  fake = new FakeTransport();
  fake.respond = (call) => {
    if (call.cmd === "realtime_ws_start" && startFailure) throw startFailure;
    return null;
  };
  setTransport(fake);
  vi.stubGlobal("navigator", {
    mediaDevices: { getUserMedia: async () => ({ getTracks: () => [{ stop() {} }] }) },
  });
  vi.stubGlobal("MediaRecorder", class {});
  vi.stubGlobal("AudioContext", FakeContext);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  resetTransport();
});

describe("RealtimeTalkController", () => {
  it.each([
    ["disabled", { enabled: false }, { error: DISABLED_TEXT, phase: "error" }, [DISABLED_TEXT]],
    ["no project", { canListen: false }, { error: "Cannot start Talk right now.", phase: "error" }, []],
    ["a given reason", { canListen: false, listenBlockedReason: "Pick a project." }, { error: "Pick a project.", phase: "error" }, []],
  ])("refuses to start when %s", async (_name, extra, state, told) => {
    const c = makeController(extra);
    await c.start();
    expect(c.getState()).toMatchObject({ ...state, active: false });
    expect(fatal).toEqual(told);
    expect(fake.calls).toEqual([]);
  });

  it("is unsupported without a recorder", async () => {
    vi.stubGlobal("MediaRecorder", undefined);
    const c = makeController();
    await c.start();
    expect(c.getState()).toMatchObject({ phase: "unsupported", error: "Microphone not available." });
  });

  it("runs a talk: voice, phases, usage and the transcripts worth saving", async () => {
    const c = makeController({ gender: "male", maxMins: 20 });
    const starting = c.start();
    expect(c.getState()).toMatchObject({ active: true, phase: "loading" });
    await starting;
    expect(calls("realtime_ws_start")[0].args).toEqual({ projectId: "p1", voice: "ash", idleSecs: 180, maxMins: 20 });
    emit({ type: "phase", phase: "listening", text: "Listening… speak naturally" });
    expect(c.getState()).toMatchObject({ phase: "listening", interim: "Listening… speak naturally" });
    emit({ type: "usage", data: JSON.stringify({ inputTokens: 1000, outputTokens: 0 }) });
    expect(c.getState().usageLabel).toBe("~$0.004 · 1 turn");
    for (const [role, text, finalTranscript] of [
      ["user", "what is the refund window", false],
      ["user", " what is the refund window ", true],
      ["user", "ok", true],
      ["user", "i am waiting", true],
      ["user", "Stop.", true],
      ["assistant", "Thirty days.", true],
    ] as const) emit({ type: "transcript", role, text, finalTranscript });
    expect(saved).toEqual([["user", "what is the refund window"], ["assistant", "Thirty days."]]);
    expect(c.getState().outputMuted).toBe(true);

    emit({ type: "session_ended", phase: "idle", message: "max_duration", text: "Talk ended after 20 minutes — tap Talk to continue" });
    expect(c.getState()).toMatchObject({ active: false, phase: "idle", error: null, interim: "Talk ended after 20 minutes — tap Talk to continue" });
    expect(fatal).toEqual([]);
  });

  it("reports a failed start once and an error event once, releasing the talk", async () => {
    startFailure = "OpenAI API key required for Realtime Talk. Add it in Settings → Providers.";
    const c = makeController();
    await c.start();
    expect(c.getState()).toMatchObject({ active: false, phase: "error", error: startFailure, interim: "" });
    expect(fatal).toEqual([startFailure]);

    startFailure = null;
    await c.start();
    emit({ type: "error", phase: "error", message: "Invalid session" });
    await settle();
    expect(fatal.at(-1)).toBe("Invalid session");
    expect(fatal).toHaveLength(2);
    expect(calls("realtime_ws_stop")).toHaveLength(1);
    expect(fake.listening()).toEqual([]);
  });

  it.each([
    ["refused", "NotAllowedError", "Permission denied", PERMISSION_TEXT],
    ["missing", "NotFoundError", "Requested device not found", NO_MICROPHONE_TEXT],
  ])("a %s microphone ends the talk in the user's words, closes the session and hands nothing to classic Talk", async (_kind, name, raw, shown) => {
    vi.stubGlobal("navigator", {
      mediaDevices: {
        getUserMedia: async () => {
          throw Object.assign(new Error(raw), { name });
        },
      },
    });
    const c = makeController();
    await c.start();
    expect(fatal).toEqual([]);
    expect(c.getState()).toMatchObject({ active: false, phase: "error", error: shown, interim: "" });
    expect(calls("realtime_ws_stop")).toHaveLength(1);
    expect(fake.listening()).toEqual([]);
  });

  it("keeps push-to-talk, the default while idle, and stops when switched off", async () => {
    const c = makeController({ defaultPtt: true });
    expect(c.getState().pushToTalk).toBe(true);
    c.setOptions({ defaultPtt: false });
    expect(c.getState().pushToTalk).toBe(false);
    await c.start();
    c.setPushToTalk(true);
    expect(c.getState().interim).toBe("Push-to-talk — hold Speak");
    c.setOptions({ defaultPtt: false });
    expect(c.getState().pushToTalk).toBe(true);
    c.setOptions({ enabled: false });
    expect(c.getState()).toMatchObject({ active: false, phase: "idle" });
    await settle();
    expect(calls("realtime_ws_stop")).toHaveLength(1);
  });
});
