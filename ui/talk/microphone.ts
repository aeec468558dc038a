// The choice of microphone: an external or headset microphone over the
// built-in one, by the device labels; and what a failure to open one tells
// the user.
import { errorText } from "../util/text";

const BETTER = ["usb", "external", "headset", "airpods", "bose", "sony", "yeti", "rode", "hyperx", "logitech", "jabra", "shure", "samson"];
const WORSE = ["built-in", "builtin", "built in", "macbook", "internal", "default"];

let remembered: Promise<string | null> | null = null;

function score(label: string): number {
  const l = label.toLowerCase();
  return (BETTER.some((h) => l.includes(h)) ? 50 : 0) - (WORSE.some((h) => l.includes(h)) ? 40 : 0);
}

async function choose(): Promise<string | null> {
  try {
    const media = navigator.mediaDevices;
    // Labels stay empty until the page has had the microphone once.
    const probe = await media.getUserMedia({ audio: true });
    for (const track of probe.getTracks()) track.stop();
    const inputs = (await media.enumerateDevices()).filter((d) => d.kind === "audioinput" && d.deviceId !== "");
    let best: MediaDeviceInfo | null = null;
    for (const device of inputs) if (best === null || score(device.label) > score(best.label)) best = device;
    return best?.deviceId ?? null;
  } catch {
    return null;
  }
}

export function preferredMicrophone(): Promise<string | null> {
  remembered ??= choose();
  return remembered;
}

export function forgetPreferredMicrophone(): void {
  remembered = null;
}

export const PERMISSION_TEXT = "Microphone permission denied. Allow mic access for Quenza in System Settings.";
export const NO_MICROPHONE_TEXT = "No microphone found — connect one or allow access";

function failureName(err: unknown): string {
  const name = typeof err === "object" && err !== null ? (err as { name?: unknown }).name : undefined;
  return typeof name === "string" ? name : "";
}

// The text of any failure: a rejection's own text or an error-like record's
// message.
export function failureMessage(err: unknown): string {
  if (errorText(err)) return errorText(err);
  const message = typeof err === "object" && err !== null ? (err as { message?: unknown }).message : undefined;
  return typeof message === "string" ? message : "";
}

export function isMicrophoneRefusal(err: unknown): boolean {
  return failureName(err) === "NotAllowedError" || failureMessage(err).includes("Permission");
}

// The web view's own words for a machine without an audio input
// ("Requested device not found") say nothing a user can act on.
function isMissingMicrophone(err: unknown): boolean {
  const name = failureName(err);
  return (
    name === "NotFoundError" ||
    name === "DevicesNotFoundError" ||
    name === "OverconstrainedError" ||
    /device not found/i.test(failureMessage(err))
  );
}

// The line shown when the microphone could not be opened: the refusal and
// the missing device in words the user can act on, any other failure as it
// reads, else `fallback`.
export function microphoneFailureText(err: unknown, fallback: string): string {
  if (isMicrophoneRefusal(err)) return PERMISSION_TEXT;
  if (isMissingMicrophone(err)) return NO_MICROPHONE_TEXT;
  return failureMessage(err) || fallback;
}

// Whether a talk's error line says the microphone is missing or refused.
export function isMicrophoneProblem(error: string | null): boolean {
  return error === NO_MICROPHONE_TEXT || error === PERMISSION_TEXT;
}
