// Local capture times of journal screenshots: today and now, the display
// form, and the time a capture tool wrote into a file name.

function pad2(n: number | string): string {
  return String(n).padStart(2, "0");
}

// Today's local date, YYYY-MM-DD (never the UTC date of toISOString); the
// machine's zone unless one is named.
export function todayLocal(at: Date = new Date(), timeZone?: string): string {
  if (timeZone) {
    const parts = new Intl.DateTimeFormat("en-US", { timeZone, year: "numeric", month: "2-digit", day: "2-digit" }).formatToParts(at);
    const part = (type: string) => parts.find((p) => p.type === type)?.value ?? "";
    return `${part("year")}-${part("month")}-${part("day")}`;
  }
  return `${at.getFullYear()}-${pad2(at.getMonth() + 1)}-${pad2(at.getDate())}`;
}

// The local time of day, HH:MM on a 24-hour clock.
export function nowLocal(at: Date = new Date()): string {
  return `${pad2(at.getHours())}:${pad2(at.getMinutes())}`;
}

// A date and a time text as one capture time, YYYY-MM-DDTHH:MM:SS.
export function combineDateTime(date: string, time: string): string {
  const parts = (time.trim() || "12:00").split(":");
  const hour = parts[0] || "12";
  const minute = parts[1] || "00";
  const second = parts[2] || "00";
  return `${date}T${[hour, minute, second].map((p) => p.padStart(2, "0")).join(":")}`;
}

// "YYYY-MM-DD · h:MM AM": nothing for a value under 16 characters, the value
// itself when it cannot be split.
export function formatCaptureTime(value: string | null | undefined): string {
  if (!value || value.length < 16) return "";
  const t = value.indexOf("T");
  if (t < 0) return value;
  const [h, m] = value.slice(t + 1).split(":");
  const hour = Number(h);
  if (h === undefined || m === undefined || !/^\d+$/.test(h) || Number.isNaN(hour)) return value;
  const half = hour >= 12 ? "PM" : "AM";
  return `${value.slice(0, t)} · ${hour % 12 === 0 ? 12 : hour % 12}:${m.slice(0, 2).padStart(2, "0")} ${half}`;
}

// The time of day of the display form ("10:30 PM").
export function captureTimeOfDay(value: string | null | undefined): string {
  const shown = formatCaptureTime(value);
  const dot = shown.indexOf(" · ");
  return dot < 0 ? shown : shown.slice(dot + 3);
}

const DATE = /20\d{2}-\d{2}-\d{2}/g;

function finish(date: string, hour: number, minute: number, second: number): string {
  return `${date}T${pad2(hour)}:${pad2(minute)}:${pad2(second)}`;
}

// The capture time in a file name ("Screenshot 2024-05-01 at 10.30.15 PM.png"
// gives 2024-05-01T22:30:15), or null.
export function parseCaptureTime(name: string): string | null {
  const dot = name.lastIndexOf(".");
  let text = dot >= 0 ? name.slice(0, dot) : name;
  text = text
    .replace(/[\u202F\u00A0]/g, " ")
    .replace(/_at_/gi, " at ")
    .replace(/_/g, " ")
    .replace(/ {2,}/g, " ");
  const at = text.toLowerCase().indexOf(" at ");
  if (at < 0) {
    const date = text.match(/20\d{2}-\d{2}-\d{2}/);
    if (!date) return null;
    const time = /(\d{1,2})[.:](\d{2})(?:[.:](\d{2}))?\s*(am|pm)?/i.exec(text);
    if (!time) return `${date[0]}T12:00:00`;
    let hour = Number(time[1]);
    const minute = Number(time[2]);
    const second = time[3] ? Number(time[3]) : 0;
    const half = (time[4] || "").toLowerCase();
    if (half === "pm" && hour < 12) hour += 12;
    else if (half === "am" && hour === 12) hour = 0;
    if (hour > 23 || minute > 59) return null;
    return finish(date[0], hour, minute, second);
  }
  const dates = text.slice(0, at).match(DATE);
  if (!dates) return null;
  const words = text.slice(at + 4).trim().split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return null;
  const parts = words[0].replace(/\./g, ":").split(":");
  const half = (words[1] || "").toLowerCase();
  if (parts.length < 2) return null;
  const numbers = parts.slice(0, 3).map((p) => (/^\d+$/.test(p) ? Number(p) : NaN));
  let hour = numbers[0];
  const minute = numbers[1];
  const second = parts.length > 2 ? numbers[2] : 0;
  if ([hour, minute, second].some(Number.isNaN) || minute > 59 || second > 59) return null;
  if (half.startsWith("p") && hour < 12) hour += 12;
  else if (half.startsWith("a") && hour === 12) hour = 0;
  if (hour > 23) return null;
  return finish(dates[dates.length - 1], hour, minute, second);
}
