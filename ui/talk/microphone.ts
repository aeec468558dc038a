// The choice of microphone: an external or headset microphone over the
// built-in one, by the device labels.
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
