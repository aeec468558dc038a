import { describe, expect, it } from "vitest";
import { base64ToFloat, floatToPcm16, pcm16ToBase64, resampleLinear, rms } from "./audio";

describe("resampling", () => {
  it.each([
    [[0, 1, 2, 3], 16000.5, 16000, [0, 1, 2, 3]],
    [[0, 2, 4, 6, 8, 10], 48000, 16000, [0, 6]],
    [[0, 1], 24000, 16000, [0]],
    [[0, 10], 8000, 16000, [0, 5, 10, 10]],
    [[5], 48000, 16000, [5]],
    [[0, 4, 8, 12], 48000, 24000, [0, 8]],
  ])("%j at %d Hz to %d Hz", (input, rate, target, want) => {
    expect(Array.from(resampleLinear(Float32Array.from(input), rate, target))).toEqual(want);
  });

  it("halves a 4096-frame buffer of a 48 kHz device", () => {
    expect(resampleLinear(new Float32Array(4096), 48000, 24000)).toHaveLength(2048);
    expect(floatToPcm16(resampleLinear(new Float32Array(4096), 48000, 24000))).toHaveLength(4096);
    expect(resampleLinear(new Float32Array(4096), 44100, 24000)).toHaveLength(2229);
    expect(resampleLinear(new Float32Array(4096), 24000, 24000)).toHaveLength(4096);
  });
});

describe("16-bit PCM", () => {
  it("clamps, scales by sign and cuts towards zero, little-endian", () => {
    const bytes = floatToPcm16(Float32Array.from([1, -1, 1.5, -1.5, 0.5, -0.5, 0]));
    const view = new DataView(bytes.buffer);
    expect(Array.from({ length: 7 }, (_, i) => view.getInt16(i * 2, true))).toEqual([32767, -32768, 32767, -32768, 16383, -16384, 0]);
    expect(Array.from(bytes.slice(0, 4))).toEqual([0xff, 0x7f, 0x00, 0x80]);
  });

  it("round-trips through Base64", () => {
    const data = pcm16ToBase64(Float32Array.from([-1, -0.25, 0, 0.5]));
    expect(data).toBe("AIAA4AAA/z8=");
    expect(Array.from(base64ToFloat(data))).toEqual([-1, -0.25, 0, 16383 / 32768]);
    expect(Array.from(base64ToFloat(""))).toEqual([]);
  });

  it("measures the root mean square", () => {
    expect(rms([0.5, -0.5, 0.5, -0.5])).toBe(0.5);
    expect(rms([])).toBe(0);
  });
});
