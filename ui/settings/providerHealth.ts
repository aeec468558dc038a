// The last error each provider gave on this device, shown beside its key in
// the settings. Kept in the shell's device file; unreadable storage reads as
// no notes and a failed write is ignored.
import { deviceStorage } from "../api/deviceStorage";
import { cutCodePoints } from "../util/text";

export type HealthProvider = "openai" | "anthropic" | "google" | "tavily";

export interface ProviderHealthNote {
  provider: HealthProvider;
  message: string;
  at: string;
}

export const PROVIDER_HEALTH_KEY = "quenza.providerHealth.v1";
const MESSAGE_LIMIT = 500;

type Notes = Partial<Record<HealthProvider, ProviderHealthNote>>;

function readNotes(): Notes {
  try {
    const parsed: unknown = JSON.parse(deviceStorage.get(PROVIDER_HEALTH_KEY) ?? "{}");
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Notes) : {};
  } catch {
    return {};
  }
}

function writeNotes(notes: Notes): void {
  try {
    deviceStorage.set(PROVIDER_HEALTH_KEY, JSON.stringify(notes));
  } catch {
    // The note is a hint only; losing it costs nothing.
  }
}

export function recordProviderHealth(provider: HealthProvider, message: string, now: Date = new Date()): void {
  const text = (message ?? "").trim();
  if (text === "") return;
  const notes = readNotes();
  notes[provider] = { provider, message: cutCodePoints(text, MESSAGE_LIMIT), at: now.toISOString() };
  writeNotes(notes);
}

export function clearProviderHealth(provider: HealthProvider): void {
  const notes = readNotes();
  if (!(provider in notes)) return;
  delete notes[provider];
  writeNotes(notes);
}

export function listProviderHealth(): ProviderHealthNote[] {
  return Object.values(readNotes()).filter((n): n is ProviderHealthNote => !!n && typeof n === "object");
}

export function providerFromErrorText(text: string): HealthProvider {
  const t = (text ?? "").toLowerCase();
  if (t.includes("anthropic") || t.includes("claude")) return "anthropic";
  if (t.includes("google") || t.includes("gemini")) return "google";
  if (t.includes("tavily")) return "tavily";
  return "openai";
}
