// Where the user was in each organisation: the project and conversation
// open last. It is a per-device value, so a reload or a restart reopens them
// instead of the empty default workspace.
import { deviceStorage } from "../api/deviceStorage";

export const LAST_PLACE_KEY = "quenza-last-place-v1";

export interface Place {
  projectId: string;
  conversationId: string | null;
}

type Places = Record<string, Place>;

function readPlaces(): Places {
  let text: string | null = null;
  try {
    text = deviceStorage.get(LAST_PLACE_KEY);
  } catch {
    return {};
  }
  if (!text) return {};
  try {
    const parsed: unknown = JSON.parse(text);
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Places) : {};
  } catch {
    return {};
  }
}

export function lastPlace(orgId: string): Place | null {
  const place = readPlaces()[orgId];
  if (!place || typeof place.projectId !== "string" || !place.projectId) return null;
  return { projectId: place.projectId, conversationId: typeof place.conversationId === "string" ? place.conversationId : null };
}

// Written only once the start-up has restored the place it found: until
// then the stores hold the start-up's own choices, not the user's.
let restored = false;

export function setPlaceRestored(value: boolean): void {
  restored = value;
}

export function rememberPlace(orgId: string, place: Place): void {
  if (!restored) return;
  const places = readPlaces();
  const kept = places[orgId];
  if (kept && kept.projectId === place.projectId && kept.conversationId === place.conversationId) return;
  places[orgId] = place;
  try {
    deviceStorage.set(LAST_PLACE_KEY, JSON.stringify(places));
  } catch {
    // A place that cannot be kept reopens the default workspace next time.
  }
}
