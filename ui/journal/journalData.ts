// The journal view's fixed data and its pure rules: domains, outcome sets,
// slots in effect, tags, titles, the save input and the log's summaries.
import type { JournalEntry, JournalMediaSlot, JournalStats, PracticeStrategy, StrategySlot } from "./types";
import { formatCaptureTime, todayLocal } from "./captureTime";
import { shotName, slotKey, type ShotsMap, type SlotShot } from "./intake";

export interface JournalDomain {
  id: string;
  label: string;
  blurb: string;
}

export const journalDomains: JournalDomain[] = [
  { id: "trading", label: "Trading", blurb: "Setups, sessions, charts" },
  { id: "fitness", label: "Fitness", blurb: "Training & recovery" },
  { id: "study", label: "Study", blurb: "Lessons & practice" },
  { id: "work", label: "Work", blurb: "Projects & reviews" },
  { id: "creative", label: "Creative", blurb: "Craft & process" },
  { id: "general", label: "Life", blurb: "Anything that matters" },
];

export type Tone = "win" | "miss" | "mixed" | "skip";

export interface OutcomeOption {
  id: string;
  label: string;
  hint: string;
  tone: Tone;
}

export const tradingOutcomes: OutcomeOption[] = [
  { id: "success", label: "Win", hint: "It worked", tone: "win" },
  { id: "fail", label: "Miss", hint: "Lesson", tone: "miss" },
  { id: "mixed", label: "Mixed", hint: "Partial", tone: "mixed" },
  { id: "skip", label: "Skip", hint: "No trade", tone: "skip" },
];

export const practiceOutcomes: OutcomeOption[] = [
  { id: "success", label: "Good", hint: "Felt right", tone: "win" },
  { id: "fail", label: "Off", hint: "Lesson", tone: "miss" },
  { id: "mixed", label: "Mixed", hint: "Partial", tone: "mixed" },
  { id: "skip", label: "Skip", hint: "Passed", tone: "skip" },
];

export function outcomesFor(domain: string): OutcomeOption[] {
  return domain === "trading" ? tradingOutcomes : practiceOutcomes;
}

export function toneOf(outcome: string | null | undefined): Tone {
  return tradingOutcomes.find((o) => o.id === outcome)?.tone ?? "skip";
}

export const defaultTradingSlots: StrategySlot[] = [
  { role: "direction", label: "5m", title: "Direction" },
  { role: "analysis", label: "1m", title: "Analysis" },
  { role: "entry", label: "5s", title: "Entry" },
];

export const photoSlot: StrategySlot = { role: "custom", label: "shot", title: "Photo" };

export const expirationPresets = ["30s", "1m", "2m", "5m"];

export function domainLabel(id: string): string {
  return journalDomains.find((d) => d.id === id)?.label ?? "Practice";
}

// The slots capture uses: the active strategy's, else (trading) the
// editor's or the defaults, else one photo slot.
export function slotsInEffect(strategy: PracticeStrategy | null, domain: string, editorSlots: StrategySlot[]): StrategySlot[] {
  if (strategy && strategy.slots.length > 0) return strategy.slots;
  if (domain === "trading") return editorSlots.length > 0 ? editorSlots : defaultTradingSlots;
  return [photoSlot];
}

export function gridMode(strategy: PracticeStrategy | null, domain: string): boolean {
  return (!!strategy && strategy.slots.length > 0) || domain === "trading";
}

// "#eurusd, 5m  london" gives eurusd, 5m, london.
export function splitTags(text: string): string[] {
  return text
    .split(/[,#\s]+/)
    .map((t) => t.trim())
    .filter((t) => t !== "");
}

// "<Domain label> · 6:05 PM" in the locale's short time.
export function defaultTitle(domain: string, at: Date = new Date(), locale?: string, timeZone?: string): string {
  const time = at.toLocaleTimeString(locale, { hour: "numeric", minute: "2-digit", timeZone });
  return `${domainLabel(domain)} · ${time}`;
}

// An entry date as "Wed, May 1" at local noon, else the raw text.
export function formatEntryDate(date: string, locale?: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!m) return date;
  const at = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 12);
  if (Number.isNaN(at.getTime())) return date;
  return at.toLocaleDateString(locale, { weekday: "short", month: "short", day: "numeric" });
}

// round(100 × s / (s + f)) and "%", or "—".
export function hitRateText(stats: Pick<JournalStats, "success" | "fail"> | null): string {
  if (!stats || stats.success + stats.fail === 0) return "—";
  return `${Math.round((100 * stats.success) / (stats.success + stats.fail))}%`;
}

export interface SlotInput {
  path: string;
  role: string;
  label: string;
  title: string;
  originalName?: string;
  capturedAt?: string;
}

// The shots of the slots in effect, in slot order; shots under other keys
// are not sent.
export function mediaSlotsInput(slots: StrategySlot[], shots: ShotsMap): SlotInput[] {
  const out: SlotInput[] = [];
  slots.forEach((slot, position) => {
    const list = shots[slotKey(slot, position)] ?? [];
    list.forEach((shot, i) => {
      const item: SlotInput = {
        path: shot.path,
        role: slot.role,
        label: slot.label,
        title: list.length > 1 ? `${slot.title} · shot ${i + 1}` : slot.title,
      };
      const name = shot.originalName || shotName(shot.path);
      if (name) item.originalName = name;
      if (shot.capturedAt) item.capturedAt = shot.capturedAt;
      out.push(item);
    });
  });
  return out;
}

// The expiration sent: the custom text ("1m" when blank), else the preset.
export function expirationValue(choice: string, custom: string): string {
  if (choice === "Custom") return custom.trim() || "1m";
  return choice || "1m";
}

// An entry's media placed into the slots in effect by label or role.
export function placeEntryMedia(entry: JournalEntry, slots: StrategySlot[]): ShotsMap {
  const media: JournalMediaSlot[] =
    entry.mediaSlots.length > 0
      ? entry.mediaSlots
      : entry.mediaPaths.map((path) => ({ path, role: "other", label: "shot", title: null, originalName: null, capturedAt: null }));
  const shots: ShotsMap = {};
  for (const m of media) {
    let position = slots.findIndex((s) => s.label === m.label || s.role === m.role);
    if (position < 0) position = 0;
    const key = slotKey(slots[position], position);
    const shot: SlotShot = { path: m.path, originalName: m.originalName || shotName(m.path), capturedAt: m.capturedAt ?? null };
    shots[key] = [...(shots[key] ?? []), shot];
  }
  return shots;
}

// "5m · 1m×2 · 5s" by label in order of first appearance, or "3 shot".
export function mediaSummary(entry: Pick<JournalEntry, "mediaSlots" | "mediaPaths">): string {
  if (entry.mediaSlots.length > 0) {
    const counts = new Map<string, number>();
    for (const s of entry.mediaSlots) counts.set(s.label, (counts.get(s.label) ?? 0) + 1);
    return [...counts.entries()].map(([label, n]) => (n > 1 ? `${label}×${n}` : label)).join(" · ");
  }
  return entry.mediaPaths.length > 0 ? `${entry.mediaPaths.length} shot` : "";
}

export function entryMetaLine(entry: JournalEntry): string {
  let line = `${entry.entryDate} · ${entry.domain}`;
  if (entry.expiration) line += ` · exp ${entry.expiration}`;
  const media = mediaSummary(entry);
  if (media) line += ` · ${media}`;
  if (entry.tags.length > 0) line += ` · ${entry.tags.map((t) => `#${t}`).join(" ")}`;
  return line;
}

export function captureLine(entry: JournalEntry): string {
  return entry.mediaSlots
    .filter((s) => s.capturedAt)
    .map((s) => `${s.label} ${formatCaptureTime(s.capturedAt)}`)
    .join(" · ");
}

export { todayLocal };
