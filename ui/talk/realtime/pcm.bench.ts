import { bench, describe } from "vitest";
import { setTransport } from "../../api/transport";
import { FakeTransport } from "../../test/fakeTransport";
import { base64ToFloat, floatToPcm16, pcm16ToBase64, resampleLinear } from "../audio";
import { CAPTURE_FRAMES, REALTIME_RATE, RealtimeTalkClient } from "./RealtimeTalkClient";

// What one capture buffer costs on the page's thread: a buffer of 4096
// frames arrives every 85 ms at 48 kHz (93 ms at 44.1 kHz), so the sum of
// the three steps must stay far below that.
const speech = (rate: number) =>
  Float32Array.from({ length: CAPTURE_FRAMES }, (_, i) => 0.6 * Math.sin((2 * Math.PI * 220 * i) / rate));

for (const rate of [44100, 48000]) {
  const input = speech(rate);
  const resampled = resampleLinear(input, rate, REALTIME_RATE);
  const pcm = floatToPcm16(resampled);
  describe(`one 4096-frame buffer at ${rate} Hz`, () => {
    bench("resample to 24 kHz", () => {
      resampleLinear(input, rate, REALTIME_RATE);
    });
    bench("float to PCM16", () => {
      floatToPcm16(resampled);
    });
    bench("PCM16 to Base64", () => {
      pcm16ToBase64(resampled);
    });
    bench("whole send path", () => {
      pcm16ToBase64(resampleLinear(input, rate, REALTIME_RATE));
    });
    bench("Base64 back to floats (answer side)", () => {
      base64ToFloat(btoa(String.fromCharCode(...pcm)));
    });
  });
}

// ---- answer playback: 200 chunks through the client's event path --------------

class Param {
  setValueAtTime() {}
}
class BenchContext {
  state = "running";
  currentTime = 0;
  sampleRate: number;
  destination = {};
  constructor(options?: { sampleRate?: number }) {
    this.sampleRate = options?.sampleRate ?? 48000;
  }
  createMediaStreamSource() {
    return { connect() {}, disconnect() {} };
  }
  createScriptProcessor() {
    return { onaudioprocess: null, connect() {}, disconnect() {} };
  }
  createGain() {
    return { gain: new Param(), connect() {} };
  }
  createBuffer(_channels: number, length: number, rate: number) {
    return { length, duration: length / rate, copyToChannel() {} };
  }
  createBufferSource() {
    return { buffer: null, onended: null, connect() {}, start() {}, stop() {} };
  }
  async resume() {}
  async close() {
    this.state = "closed";
  }
}
Object.assign(globalThis, { AudioContext: BenchContext });
Object.defineProperty(globalThis, "navigator", {
  value: { mediaDevices: { getUserMedia: async () => ({ getTracks: () => [] }) } },
  configurable: true,
});

const fake = new FakeTransport();
setTransport(fake);
// 100 ms of answer audio per chunk, as the realtime model sends it.
const answerChunk = pcm16ToBase64(speech(REALTIME_RATE).subarray(0, 2400));

describe("answer playback", () => {
  bench("schedule 200 chunks", async () => {
    const client = new RealtimeTalkClient();
    await client.start();
    for (let i = 0; i < 200; i++) fake.emit("realtime-event", { type: "audio", data: answerChunk });
    await client.stop();
  });
});
