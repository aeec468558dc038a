// A web view's microphone, audio graph and media recorder for tests of the
// talk controllers. The test sets the level the analyser reads, the size of
// each recording and whether the microphone is refused or missing (a machine
// without an audio input, as Chromium reports it); it reads the tracks
// and recorders that were made.
import { Blob as NodeBlob } from "node:buffer";
import { vi } from "vitest";

interface FakeTrack {
  readyState: string;
  stop: () => void;
}

export const mic = {
  level: 0,
  recordBytes: 2000,
  refuse: false,
  missing: false,
  tracks: [] as FakeTrack[],
  recorders: [] as FakeRecorder[],
};

function makeStream() {
  const track: FakeTrack = {
    readyState: "live",
    stop() {
      this.readyState = "ended";
    },
  };
  mic.tracks.push(track);
  return { getTracks: () => [track], getAudioTracks: () => [track] };
}

class FakeAudioContext {
  state = "running";
  createMediaStreamSource() {
    return { connect() {}, disconnect() {} };
  }
  createAnalyser() {
    return {
      fftSize: 0,
      smoothingTimeConstant: 0,
      getByteTimeDomainData(buf: Uint8Array) {
        buf.fill(128 + Math.round(mic.level * 128));
      },
    };
  }
  async resume() {}
  async close() {}
}

export class FakeRecorder {
  static isTypeSupported = (t: string) => t === "audio/webm;codecs=opus";
  state = "inactive";
  ondataavailable: ((e: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  mimeType: string;
  slice = 0;
  constructor(_stream: unknown, options?: { mimeType?: string }) {
    this.mimeType = options?.mimeType ?? "";
    mic.recorders.push(this);
  }
  start(slice: number) {
    this.slice = slice;
    this.state = "recording";
  }
  stop() {
    this.state = "inactive";
    queueMicrotask(() => {
      this.ondataavailable?.({ data: new Blob([new Uint8Array(mic.recordBytes)]) });
      this.onstop?.();
    });
  }
}

const mediaDevices = {
  getUserMedia: async () => {
    if (mic.refuse) throw Object.assign(new Error("Permission denied"), { name: "NotAllowedError" });
    if (mic.missing) throw Object.assign(new Error("Requested device not found"), { name: "NotFoundError" });
    return makeStream();
  },
  enumerateDevices: async () => [],
};

// Undone by vi.unstubAllGlobals (and, in a DOM, by removeFakeMicrophone).
export function installFakeMicrophone(): void {
  Object.assign(mic, { level: 0, recordBytes: 2000, refuse: false, missing: false, tracks: [], recorders: [] });
  if (typeof navigator === "undefined") vi.stubGlobal("navigator", { mediaDevices });
  else Object.defineProperty(navigator, "mediaDevices", { value: mediaDevices, configurable: true });
  vi.stubGlobal("AudioContext", FakeAudioContext);
  vi.stubGlobal("MediaRecorder", FakeRecorder);
  // A DOM's own Blob cannot give its bytes back; recordings are read.
  if (typeof Blob.prototype.arrayBuffer !== "function") vi.stubGlobal("Blob", NodeBlob);
}

export function removeFakeMicrophone(): void {
  if (typeof navigator !== "undefined" && Object.getOwnPropertyDescriptor(navigator, "mediaDevices")) {
    delete (navigator as { mediaDevices?: unknown }).mediaDevices;
  }
  vi.unstubAllGlobals();
}
