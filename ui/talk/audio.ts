// Sample handling shared by dictation (16 kHz for the local model) and the
// realtime talk (24 kHz 16-bit PCM both ways).
import { toBase64 } from "../api/call";

// Linear interpolation to `target` Hz; a rate within 1 Hz of it is copied.
export function resampleLinear(samples: Float32Array, rate: number, target: number): Float32Array<ArrayBuffer> {
  if (Math.abs(rate - target) <= 1) return Float32Array.from(samples);
  const ratio = rate / target;
  const out = new Float32Array(Math.max(1, Math.floor(samples.length / ratio)));
  const last = samples.length - 1;
  for (let i = 0; i < out.length; i++) {
    const pos = i * ratio;
    const lo = Math.min(Math.floor(pos), last);
    const hi = Math.min(lo + 1, last);
    const frac = pos - Math.floor(pos);
    out[i] = (samples[lo] ?? 0) * (1 - frac) + (samples[hi] ?? 0) * frac;
  }
  return out;
}

// Little-endian 16-bit PCM: clamped, negatives times 32,768, others times
// 32,767, cut towards zero.
export function floatToPcm16(samples: Float32Array): Uint8Array {
  const bytes = new Uint8Array(samples.length * 2);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]));
    view.setInt16(i * 2, Math.trunc(s < 0 ? s * 32768 : s * 32767), true);
  }
  return bytes;
}

export function pcm16ToBase64(samples: Float32Array): string {
  return toBase64(floatToPcm16(samples));
}

// Base64 little-endian 16-bit PCM back to samples (÷ 32,768); an odd last
// byte is dropped.
export function base64ToFloat(data: string): Float32Array<ArrayBuffer> {
  const binary = atob(data);
  const out = new Float32Array(Math.floor(binary.length / 2));
  for (let i = 0; i < out.length; i++) {
    const v = binary.charCodeAt(2 * i) | (binary.charCodeAt(2 * i + 1) << 8);
    out[i] = (v >= 0x8000 ? v - 0x10000 : v) / 32768;
  }
  return out;
}

export function rms(samples: ArrayLike<number>): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
  return Math.sqrt(sum / samples.length);
}
