// Read mode: a finished answer is spoken aloud. While it plays the talk dock
// offers to stop it, and turning read mode off stops it too.
import { create } from "zustand";
import { useSettingsStore } from "../settings";
import { speakAloud, stopAllSpeech, type SpeechEngine } from "../talk";

export const READ_ALOUD_LIMIT = 2200;

export const useReadAloudStore = create<{ speaking: boolean }>()(() => ({ speaking: false }));

// The reading in progress; a newer one (or a stop) takes the flag over.
let current = 0;
let unwatch: (() => void) | null = null;

function finish(reading: number): void {
  if (reading !== current) return;
  unwatch?.();
  unwatch = null;
  useReadAloudStore.setState({ speaking: false });
}

export function readAloud(text: string, gender: string, engine: SpeechEngine): void {
  if (text.trim() === "") return;
  const reading = ++current;
  unwatch?.();
  useReadAloudStore.setState({ speaking: true });
  unwatch = useSettingsStore.subscribe((s) => {
    if (!s.readMode) stopReadAloud();
  });
  const done = () => finish(reading);
  speakAloud(text, gender, { engine, maxLen: READ_ALOUD_LIMIT, onEnd: done, onError: done }).catch(done);
}

// Stops the back end's speech and the web view's own.
export function stopReadAloud(): void {
  finish(current);
  current += 1;
  stopAllSpeech();
}
