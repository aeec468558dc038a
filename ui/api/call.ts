// What every command slice shares: one call per command with the exact key
// object, optional arguments sent as JSON null (never omitted), raw bytes as
// Base64. The client keeps no state, retries nothing and sets no time-out;
// rejections carry the back end's text unchanged.
import { type EventHandler } from "./events";
import { invoke } from "./transport";
import type { StreamSub } from "./streaming";

export type Opt<T> = T | null | undefined;
export type Bytes = string | Uint8Array | ArrayBuffer;

export const orNull = <T>(value: Opt<T>): T | null => (value === undefined ? null : value);

export function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(cmd, args);
}

// Raw bytes travel as standard Base64 text; a string is taken as Base64
// already.
export function toBase64(bytes: Bytes): string {
  if (typeof bytes === "string") return bytes;
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let binary = "";
  const step = 0x8000;
  for (let i = 0; i < view.length; i += step) {
    binary += String.fromCharCode(...view.subarray(i, i + step));
  }
  return btoa(binary);
}

export const sub = (event: string, handler: EventHandler): StreamSub => ({ event, handler });
