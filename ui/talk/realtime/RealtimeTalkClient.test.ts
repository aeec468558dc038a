import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LOST_TEXT, RealtimeTalkClient, type RealtimeHandlers } from "./RealtimeTalkClient";
import { resetTransport, setTransport } from "../../api/transport";
import { FakeTransport, settle } from "../../test/fakeTransport";

// ---- a web view's audio: a capture context with a processing callback, a
// playback context whose clock the test moves --------------------------------

let captureRate = 48000;
const contexts: FakeContext[] = [];
const tracks: Array<{ stopped: boolean }> = [];

class FakeParam {
  value = 1;
  setValueAtTime(v: number) {
    this.value = v;
  }
}
class FakeSource {
  buffer: { length: number; duration: number } | null = null;
  startedAt: number | null = null;
  stopped = false;
  onended: (() => void) | null = null;
  connect() {}
  start(at: number) {
    this.startedAt = at;
  }
  stop() {
    this.stopped = true;
  }
}
class FakeContext {
  state = "running";
  currentTime = 0;
  sampleRate: number;
  destination = {};
  processor: { onaudioprocess: ((e: unknown) => void) | null; connect(): void; disconnect(): void } | null = null;
  gains: Array<{ gain: FakeParam }> = [];
  played: FakeSource[] = [];
  constructor(options?: { sampleRate?: number }) {
    this.sampleRate = options?.sampleRate ?? captureRate;
    contexts.push(this);
  }
  createMediaStreamSource() {
    return { connect() {}, disconnect() {} };
  }
  createScriptProcessor() {
    this.processor = { onaudioprocess: null, connect() {}, disconnect() {} };
    return this.processor;
  }
  createGain() {
    const g = { gain: new FakeParam(), connect() {} };
    this.gains.push(g);
    return g;
  }
  createBuffer(_channels: number, length: number, rate: number) {
    return { length, duration: length / rate, copyToChannel() {} };
  }
  createBufferSource() {
    const s = new FakeSource();
    this.played.push(s);
    return s;
  }
  async resume() {
    this.state = "running";
  }
  async close() {
    this.state = "closed";
  }
}

const capture = () => contexts[0];
const playback = () => contexts.find((c) => c.sampleRate === 24000 && c !== contexts[0]);
const level = (v: number, frames = 4096) => new Float32Array(frames).fill(v);
function feed(samples: Float32Array, ms?: number) {
  capture().processor!.onaudioprocess!({ inputBuffer: { getChannelData: () => samples } });
  if (ms) vi.advanceTimersByTime(ms);
}

// ---- the back end ---------------------------------------------------------------

let fake: FakeTransport;
let startFailures: string[];
const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);
const emit = (payload: Record<string, unknown>) => fake.emit("realtime-event", payload);
const chunk = (samples = 240) => btoa(String.fromCharCode(...new Uint8Array(samples * 2)));

let seen: { phases: string[]; interims: string[]; errors: string[]; ended: string[]; muted: boolean[]; transcripts: unknown[][] };
function makeClient(): RealtimeTalkClient {
  seen = { phases: [], interims: [], errors: [], ended: [], muted: [], transcripts: [] };
  const handlers: RealtimeHandlers = {
    onPhase: (p) => seen.phases.push(p),
    onInterim: (t) => seen.interims.push(t),
    onError: (m) => seen.errors.push(m),
    onSessionEnded: (r) => seen.ended.push(r),
    onOutputMutedChange: (m) => seen.muted.push(m),
    onTranscript: (...args) => seen.transcripts.push(args),
  };
  return new RealtimeTalkClient(handlers);
}
const lastInterim = () => seen.interims.at(-1);

beforeEach(() => {
  vi.useFakeTimers();
  captureRate = 48000;
  contexts.length = 0;
  tracks.length = 0;
  startFailures = [];
  fake = new FakeTransport();
  fake.respond = (call) => {
    if (call.cmd === "realtime_ws_start" && startFailures.length > 0) throw startFailures.shift();
    return null;
  };
  setTransport(fake);
  vi.stubGlobal("navigator", {
    mediaDevices: {
      getUserMedia: async () => {
        const track = { stopped: false, stop() { this.stopped = true; } };
        tracks.push(track);
        return { getTracks: () => [track] };
      },
    },
  });
  vi.stubGlobal("AudioContext", FakeContext);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  resetTransport();
});

describe("RealtimeTalkClient sending", () => {
  it.each([
    [48000, 4096],
    [24000, 8192],
  ])("a %d Hz device sends %d bytes per buffer", async (rate, bytes) => {
    captureRate = rate;
    const client = makeClient();
    await client.start({ projectId: "p1", voice: "coral" });
    expect(calls("realtime_ws_start")[0].args).toEqual({ projectId: "p1", voice: "coral", idleSecs: 180, maxMins: 15 });
    feed(level(0.01));
    await settle();
    const sent = calls("realtime_ws_append_audio");
    expect(sent).toHaveLength(1);
    expect(atob(sent[0].args.audioBase64 as string)).toHaveLength(bytes);
  });

  it("streams through the audio worklet where there is one, and lets it go on stop", async () => {
    const ports: Array<{ onmessage: ((e: { data: Float32Array }) => void) | null; closed: boolean; close(): void }> = [];
    let loaded: () => void = () => {};
    let holdModule = false;
    vi.stubGlobal(
      "AudioWorkletNode",
      class {
        port = { onmessage: null, closed: false, close() { this.closed = true; } };
        constructor() {
          ports.push(this.port);
        }
        connect() {}
        disconnect() {}
      },
    );
    vi.stubGlobal(
      "AudioContext",
      class extends FakeContext {
        audioWorklet = { addModule: () => (holdModule ? new Promise<void>((r) => (loaded = r)) : Promise.resolve()) };
      },
    );
    const client = makeClient();
    await client.start();
    expect(capture().processor).toBeNull();
    ports[0].onmessage!({ data: level(0.01) });
    await settle();
    expect(calls("realtime_ws_append_audio")).toHaveLength(1);
    await client.stop();
    expect(ports[0].closed).toBe(true);
    expect(tracks[0].stopped).toBe(true);
    expect(capture().state).toBe("closed");

    // Stopped while the module is still loading: the microphone is let go too.
    holdModule = true;
    const starting = client.start();
    await settle(10);
    await client.stop();
    loaded();
    await starting;
    expect(tracks[1].stopped).toBe(true);
    expect(ports[1].closed).toBe(true);
    expect(contexts.at(-1)!.state).toBe("closed");
  });

  it("sends nothing under push-to-talk until the key is held", async () => {
    const client = makeClient();
    client.setPushToTalk(true);
    await client.start();
    expect(lastInterim()).toBe("Push-to-talk — hold Speak");
    feed(level(0.2));
    feed(level(0.2));
    expect(calls("realtime_ws_append_audio")).toHaveLength(0);
    client.setPttOpen(true);
    expect(lastInterim()).toBe("Hold to talk — speak now");
    feed(level(0.2));
    expect(calls("realtime_ws_append_audio")).toHaveLength(1);
    client.setPttOpen(false);
    expect(lastInterim()).toBe("Push-to-talk — hold Speak");
  });

  it("seeds the conversation's turns and the talk's own, last eight", async () => {
    const client = makeClient();
    const conv = Array.from({ length: 6 }, (_, i) => ({ role: "user" as const, text: `c${i}` }));
    await client.start({ getContextTurns: () => conv });
    expect(calls("realtime_ws_seed_context")[0].args.turns).toHaveLength(6);
    for (const text of ["t0", "t1", "t2"]) emit({ type: "transcript", role: "assistant", text, finalTranscript: true });
    emit({ type: "disconnected", message: "ws_closed" });
    await settle(10);
    const turns = (calls("realtime_ws_seed_context")[1].args.turns as Array<{ text: string }>).map((t) => t.text);
    expect(turns).toEqual(["c1", "c2", "c3", "c4", "c5", "t0", "t1", "t2"]);
  });

  it("reports a failed start and releases everything", async () => {
    startFailures = ["OpenAI API key required for Realtime Talk. Add it in Settings → Providers."];
    const client = makeClient();
    await expect(client.start()).rejects.toBe(startFailures[0] ?? "OpenAI API key required for Realtime Talk. Add it in Settings → Providers.");
    expect(seen.errors).toEqual(["OpenAI API key required for Realtime Talk. Add it in Settings → Providers."]);
    expect(seen.phases.at(-1)).toBe("error");
    expect(client.isActive).toBe(false);
    expect(fake.listening()).toEqual([]);
  });
});

describe("RealtimeTalkClient playback and barge-in", () => {
  it("plays chunks back to back and barges in only after the grace, once per 1.6 s", async () => {
    const client = makeClient();
    await client.start();
    emit({ type: "audio", data: chunk(2400) });
    emit({ type: "audio", data: chunk(2400) });
    expect(lastInterim()).toBe("Speaking… interrupt anytime");
    const played = playback()!.played;
    expect(played.map((s) => s.startedAt)).toEqual([0.01, 0.11]);

    // Loud but inside the first 1,400 ms: no barge-in (each buffer ~85 ms).
    for (let i = 0; i < 16; i++) feed(level(0.2), 85);
    expect(calls("realtime_ws_interrupt")).toHaveLength(0);
    for (let i = 0; i < 6; i++) feed(level(0.2), 85);
    expect(calls("realtime_ws_interrupt")).toHaveLength(1);
    expect(lastInterim()).toBe("Hearing you…");
    expect(played.every((s) => s.stopped)).toBe(true);

    // Dropped 200 ms after the barge-in, played 500 ms after it.
    vi.advanceTimersByTime(200 - 85);
    emit({ type: "audio", data: chunk() });
    expect(played).toHaveLength(2);
    vi.advanceTimersByTime(300);
    emit({ type: "audio", data: chunk() });
    expect(played).toHaveLength(3);

    // Speaking again, past the grace, but within 1.6 s of the last barge-in.
    vi.advanceTimersByTime(1000);
    for (let i = 0; i < 6; i++) feed(level(0.2), 20);
    expect(calls("realtime_ws_interrupt")).toHaveLength(1);
  });

  it("plays at the device's rate where a 24 kHz context is refused", async () => {
    vi.stubGlobal(
      "AudioContext",
      class extends FakeContext {
        constructor(options?: { sampleRate?: number }) {
          if (options?.sampleRate === 24000) throw new Error("NotSupportedError");
          super({ sampleRate: 48000 });
        }
      },
    );
    const client = makeClient();
    await client.start();
    emit({ type: "audio", data: chunk(2400) });
    emit({ type: "audio", data: chunk(2400) });
    const out = contexts[1];
    expect(out.played.map((s) => [s.buffer?.length, s.startedAt])).toEqual([[4800, 0.01], [4800, 0.11]]);
  });

  it("never plays or barges in while muted, and a spoken “mute” mutes without interrupting", async () => {
    const client = makeClient();
    await client.start();
    emit({ type: "transcript", role: "user", text: "Mute!", finalTranscript: true });
    expect(client.isOutputMuted).toBe(true);
    expect(seen.muted).toEqual([true]);
    expect(lastInterim()).toBe("Muted — say “unmute” or “start talking”");
    expect(seen.transcripts).toEqual([["user", "Mute!", true]]);
    emit({ type: "audio", data: chunk() });
    expect(lastInterim()).toBe("Speaking (muted)…");
    expect(playback()).toBeUndefined();
    vi.advanceTimersByTime(2000);
    for (let i = 0; i < 10; i++) feed(level(0.3), 85);
    expect(calls("realtime_ws_interrupt")).toHaveLength(0);
    client.setOutputMuted(false);
    client.setOutputMuted(true);
    expect(calls("realtime_ws_interrupt")).toHaveLength(1);
  });
});

describe("RealtimeTalkClient sessions", () => {
  it("reconnects twice in a talk, then gives up", async () => {
    const client = makeClient();
    await client.start();
    for (const n of [1, 2]) {
      emit({ type: "disconnected", message: "ws_error", text: "Connection lost — reconnecting…" });
      expect(seen.interims).toContain(`Reconnecting… (${n}/2)`);
      await settle(10);
      expect(lastInterim()).toBe("Reconnected — speak naturally");
    }
    emit({ type: "disconnected", message: "ws_closed" });
    await settle(10);
    expect(calls("realtime_ws_start")).toHaveLength(3);
    expect(seen.errors).toEqual([LOST_TEXT]);
    expect(client.isActive).toBe(false);
    expect(tracks.every((t) => t.stopped)).toBe(true);
  });

  it("retries a failed reconnection after 600 ms; the second failure is final", async () => {
    const client = makeClient();
    await client.start();
    startFailures = ["Realtime WebSocket connect failed: refused", "Realtime WebSocket connect failed: timed out"];
    emit({ type: "disconnected", message: "ws_error" });
    await settle(10);
    expect(calls("realtime_ws_start")).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(599);
    expect(calls("realtime_ws_start")).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    await settle(10);
    expect(calls("realtime_ws_start")).toHaveLength(3);
    expect(seen.errors).toEqual(["Realtime WebSocket connect failed: timed out"]);
    expect(client.isActive).toBe(false);
  });

  it("ends with the session and stops cleanly", async () => {
    const client = makeClient();
    await client.start();
    emit({ type: "session_ended", phase: "idle", message: "max_duration", text: "Talk ended after 15 minutes — tap Talk to continue" });
    expect(seen.ended).toEqual(["max_duration"]);
    expect(lastInterim()).toBe("Talk ended after 15 minutes — tap Talk to continue");
    expect(calls("realtime_ws_stop")).toHaveLength(1);
    expect(fake.listening()).toEqual([]);
    expect(capture().state).toBe("closed");

    await client.start();
    await client.stop();
    expect(seen.phases.at(-1)).toBe("idle");
    expect(client.isActive).toBe(false);
    emit({ type: "disconnected" });
    await settle(10);
    expect(calls("realtime_ws_start")).toHaveLength(2);
  });
});
