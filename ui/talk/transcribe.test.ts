import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeTransport } from "../test/fakeTransport";

// The runtime stands in at the module boundary: no hub is reachable from the
// tests. Like the real one, it refuses a language or task for an English-only
// model.
const runtime = vi.hoisted(() => ({
  env: { allowLocalModels: true, useBrowserCache: true, remoteHost: "", remotePathTemplate: "", backends: { onnx: { wasm: {} as Record<string, unknown> } } },
  loads: [] as Array<{ task: string; model: string; options: Record<string, unknown> }>,
  failNextLoad: false,
  inputs: [] as unknown[],
  refuseSamples: false,
}));
vi.mock("@huggingface/transformers", () => ({
  env: runtime.env,
  pipeline: async (task: string, model: string, options: { progress_callback: (p: unknown) => void }) => {
    runtime.loads.push({ task, model, options });
    options.progress_callback({ status: "initiate" });
    options.progress_callback({ status: "progress", progress: 41.6 });
    options.progress_callback({ status: "progress", file: "x" });
    if (runtime.failNextLoad) {
      runtime.failNextLoad = false;
      throw new Error("hub unreachable");
    }
    return async (input: unknown, opts: Record<string, unknown> = {}) => {
      if ("language" in opts || "task" in opts) throw new Error("Cannot specify `task` or `language` for an English-only model.");
      if (runtime.refuseSamples && input instanceof Float32Array) throw new Error("bad samples");
      runtime.inputs.push(input);
      return { text: `  heard ${input instanceof Float32Array ? input.length : input}  ` };
    };
  },
}));

let fake: FakeTransport;
let mod: typeof import("./transcribe");
let model: typeof import("./localModel");
let transport: typeof import("../api/transport");
let decodeRate = 48000;
let decodeFails = false;
const closed: number[] = [];

class FakeAudioContext {
  async decodeAudioData(buffer: ArrayBuffer) {
    if (decodeFails) throw new Error("EncodingError");
    const samples = new Float32Array(buffer.byteLength * 3);
    return { sampleRate: decodeRate, getChannelData: () => samples };
  }
  async close() {
    closed.push(1);
  }
}

const recording = (bytes = 1000, type = "audio/webm;codecs=opus") => new Blob([new Uint8Array(bytes)], { type });

beforeEach(async () => {
  vi.resetModules();
  // The window's secret, as the page finds it at start.
  vi.stubGlobal("sessionStorage", { getItem: () => "feedc0de", setItem: () => {} });
  vi.stubGlobal("window", { history: { state: null, replaceState: () => {} } });
  vi.stubGlobal("location", { origin: "http://127.0.0.1:4100", search: "", pathname: "/", hash: "" });
  mod = await import("./transcribe");
  model = await import("./localModel");
  // Fresh modules hold a fresh bridge: the fake goes into that one.
  transport = await import("../api/transport");
  // The page takes its secret once at start, before its first call.
  await (await import("../api/windowSecret")).loadWindowSecret();
  fake = new FakeTransport();
  transport.setTransport(fake);
  runtime.loads = [];
  runtime.inputs = [];
  runtime.refuseSamples = false;
  decodeRate = 48000;
  decodeFails = false;
  closed.length = 0;
  vi.stubGlobal("AudioContext", FakeAudioContext);
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  transport.resetTransport();
});

describe("transcribeRecording", () => {
  it("takes the back end's text with the recording's type", async () => {
    fake.respond = () => "  what is our refund policy ";
    const progress: string[] = [];
    const text = await mod.transcribeRecording(recording(3, "audio/ogg"), (t) => progress.push(t));
    expect(text).toBe("what is our refund policy");
    expect(fake.calls).toEqual([{ cmd: "transcribe_audio", args: { audioBase64: "AAAA", mimeType: "audio/ogg" } }]);
    expect(progress).toEqual(["Transcribing with OpenAI Whisper…"]);
    expect(runtime.loads).toEqual([]);
  });

  it.each([
    ["no_openai_key", false],
    ["audio_too_short", false],
    ["OpenAI transcription failed: 500", true],
  ])("after %j goes local, warning %j", async (failure, warns) => {
    fake.respond = () => {
      throw failure;
    };
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const progress: string[] = [];
    const text = await mod.transcribeRecording(recording(1000, ""), (t) => progress.push(t));
    expect(fake.calls[0].args.mimeType).toBe("audio/webm");
    // 48 kHz down to 16 kHz: a third of the 3,000 decoded samples.
    expect(text).toBe("heard 1000");
    expect(closed).toHaveLength(1);
    expect(warn.mock.calls).toEqual(warns ? [["OpenAI Whisper failed, falling back to local model:", failure]] : []);
    expect(progress).toEqual([
      "Transcribing with OpenAI Whisper…",
      "Transcribing locally…",
      "Loading speech recognition (first time may take a minute)…",
      "Downloading speech model… 42%",
      "Speech recognition ready",
    ]);
    expect(runtime.loads.map((l) => [l.task, l.model, l.options.revision, l.options.device])).toEqual([
      ["automatic-speech-recognition", "Xenova/whisper-base.en", "main", "wasm"],
    ]);
    expect(runtime.env).toMatchObject({
      allowLocalModels: false,
      useBrowserCache: false,
      remoteHost: "http://127.0.0.1:4100/model-files/feedc0de/",
      backends: { onnx: { wasm: { numThreads: 1, proxy: false, wasmPaths: "http://127.0.0.1:4100/ort/" } } },
    });
  });

  it("retries a failed decode through an object address that is revoked", async () => {
    fake.respond = () => "";
    decodeFails = true;
    const created = vi.spyOn(URL, "createObjectURL").mockReturnValue("blob:rec-1");
    const revoked = vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
    expect(await mod.transcribeRecording(recording(), () => {})).toBe("heard blob:rec-1");
    expect(created).toHaveBeenCalledOnce();
    expect(revoked).toHaveBeenCalledWith("blob:rec-1");

    runtime.refuseSamples = true;
    decodeFails = false;
    created.mockReturnValue("blob:rec-2");
    expect(await mod.transcribeRecording(recording(), () => {})).toBe("heard blob:rec-2");
    expect(revoked).toHaveBeenLastCalledWith("blob:rec-2");
  });
});

describe("local model loading", () => {
  it("is shared by callers and retried after a failure", async () => {
    runtime.failNextLoad = true;
    const a: string[] = [];
    const b: string[] = [];
    const first = model.loadLocalSpeechModel((t) => a.push(t));
    const second = model.loadLocalSpeechModel((t) => b.push(t));
    expect(second).toBe(first);
    await expect(first).rejects.toThrow("hub unreachable");
    expect(b).toContain("Downloading speech model… 42%");
    const third = model.loadLocalSpeechModel();
    expect(third).not.toBe(first);
    await third;
    expect(model.loadLocalSpeechModel()).toBe(third);
    expect(runtime.loads).toHaveLength(2);
  });
});
