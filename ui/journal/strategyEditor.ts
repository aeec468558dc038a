// The strategy editor's state and its pure rules: defaults, limits, the
// save input, samples, the assist query and the quote display.
import type { JournalScorecard, PracticeStrategy, SessionWindow, StrategySample, StrategySlot } from "./types";
import { lastComponent } from "./intake";
import { defaultTradingSlots, domainLabel, splitTags } from "./journalData";

export const defaultStrategyName = "5m → 1m → 5s";
export const defaultTradingRules =
  "Take direction from the higher timeframe. Analyze structure on the mid chart. Enter only on the lowest timeframe when price confirms my direction and analysis.";
export const genericRules =
  "Describe how you practice this craft — what you capture, what “good” looks like, and what you review later.";
export const defaultTimezone = "Asia/Dubai";
export const defaultSessionWindows: SessionWindow[] = [
  { label: "Primary", start: "18:00", end: "18:30", priority: 1 },
  { label: "If missed", start: "19:00", end: "19:30", priority: 2 },
];
export const maxSlots = 8;
export const maxWindows = 6;
export const maxTradeWays = 12;
export const maxSamplesPerKey = 6;
export const minRulesLength = 12;

export const slotRoles = [
  { id: "direction", label: "Direction" },
  { id: "analysis", label: "Analysis" },
  { id: "entry", label: "Entry" },
  { id: "custom", label: "Custom" },
];

export function roleChoice(role: string): string {
  return slotRoles.some((r) => r.id === role) ? role : "custom";
}

export const timezoneChoices = [
  { id: "Asia/Dubai", label: "Dubai (GMT+4)" },
  { id: "Asia/Colombo", label: "Colombo (GMT+5:30)" },
  { id: "Asia/Kolkata", label: "India (GMT+5:30)" },
  { id: "Europe/London", label: "London" },
  { id: "America/New_York", label: "New York" },
  { id: "Asia/Singapore", label: "Singapore" },
  { id: "Asia/Tokyo", label: "Tokyo" },
  { id: "UTC", label: "UTC" },
];

// The choices, with a stored id outside the list offered as itself.
export function timezoneOptions(current: string): Array<{ id: string; label: string }> {
  if (!current || timezoneChoices.some((t) => t.id === current)) return timezoneChoices;
  return [...timezoneChoices, { id: current, label: current }];
}

export type StrategyEditor = Pick<PracticeStrategy, "name" | "rules" | "slots" | "timezone" | "sessions" | "tradeWays" | "samples">;

export function defaultEditor(): StrategyEditor {
  return {
    name: defaultStrategyName,
    rules: defaultTradingRules,
    slots: defaultTradingSlots,
    timezone: defaultTimezone,
    sessions: defaultSessionWindows,
    tradeWays: [],
    samples: [],
  };
}

export function clearedEditor(): StrategyEditor {
  return { ...defaultEditor(), name: "My strategy", rules: "" };
}

export function editorFromStrategy(s: PracticeStrategy): StrategyEditor {
  return {
    name: s.name,
    rules: s.rules,
    slots: s.slots.length > 0 ? s.slots : defaultTradingSlots,
    timezone: s.timezone || defaultTimezone,
    sessions: s.sessions.length > 0 ? s.sessions : defaultSessionWindows,
    tradeWays: s.tradeWays ?? [],
    samples: s.samples ?? [],
  };
}

// The starting playbook of a domain picked on the welcome screen.
export function startingPlaybook(domain: string, editor: StrategyEditor): StrategyEditor {
  if (domain === "trading") return { ...editor, slots: defaultTradingSlots, name: defaultStrategyName, rules: defaultTradingRules };
  return {
    ...editor,
    slots: [{ role: "custom", label: "main", title: "Capture" }],
    name: `${domainLabel(domain)} playbook`,
    rules: genericRules,
    sessions: [],
  };
}

export function canSave(rules: string, saving: boolean): boolean {
  return !saving && rules.trim().length >= minRulesLength;
}

// The project and domain a strategy is saved for; `activeId` is the id of
// the strategy it replaces, if any.
export interface StrategyOwner {
  projectId: string;
  domain: string;
  activeId: string | null;
}

// The input of upsert_practice_strategy.
export function strategyInput(editor: StrategyEditor, { projectId, domain, activeId }: StrategyOwner, now: number = Date.now()): Record<string, unknown> {
  let slots = editor.slots.map((s) => {
    const label = s.label.trim() || "tf";
    return { role: s.role.trim() || "custom", label, title: s.title.trim() || s.label.trim() || "Slot" };
  });
  if (slots.length === 0) slots = defaultTradingSlots;
  let sessions = editor.sessions
    .map((w, i) => ({
      label: w.label.trim() || (i === 0 ? "Primary" : `Window ${i + 1}`),
      start: w.start.trim(),
      end: w.end.trim(),
      priority: w.priority > 0 ? w.priority : i + 1,
    }))
    .filter((w) => w.start !== "" && w.end !== "");
  if (sessions.length === 0) sessions = domain === "trading" ? defaultSessionWindows : [];
  const tradeWays = editor.tradeWays
    .map((w) => ({ id: w.id.trim() || `way-${now}`, name: w.name.trim(), rules: w.rules.trim() }))
    .filter((w) => w.name !== "");
  const input: Record<string, unknown> = {
    projectId,
    name: editor.name.trim() || "My strategy",
    domain,
    rules: editor.rules.trim(),
    slots,
    timezone: editor.timezone,
    sessions,
    tradeWays,
    samples: editor.samples.filter((s) => s.path),
    active: true,
  };
  if (activeId) input.id = activeId;
  return input;
}

export function sampleKey(wayId: string, role: string, label: string): string {
  return `${wayId}:${role}:${label}`;
}

export const sampleLimitText = `Max ${maxSamplesPerKey} samples per timeframe for this trading type.`;

// Picked paths as samples of one trade way and slot, up to the room left;
// an error text when there is none.
export function addSamples(
  samples: StrategySample[],
  { wayId, slot }: { wayId: string; slot: StrategySlot },
  paths: string[],
  now: number = Date.now(),
): { samples: StrategySample[]; error: string | null } {
  const key = sampleKey(wayId, slot.role, slot.label);
  const held = samples.filter((s) => sampleKey(s.wayId, s.role, s.label) === key).length;
  const room = maxSamplesPerKey - held;
  if (room <= 0) return { samples, error: sampleLimitText };
  const added = paths.slice(0, room).map((path, i) => ({
    id: `sample-${now}-${i}`,
    wayId,
    role: slot.role,
    label: slot.label,
    title: slot.title,
    path,
    note: null,
    visionSummary: null,
    originalName: lastComponent(path) || "sample.png",
  }));
  return { samples: [...samples, ...added], error: null };
}

// The assist's input: the question, else the review prompt, else "review my setup".
export interface AssistRequest {
  projectId: string;
  question: string;
  scorecard: JournalScorecard | null;
  tagsText: string;
  domain: string;
}

export function assistInput({ projectId, question, scorecard, tagsText, domain }: AssistRequest): Record<string, unknown> {
  const query = question.trim() || scorecard?.reviewPrompt || "review my setup";
  const input: Record<string, unknown> = { projectId, query, domain, log: true };
  const tags = splitTags(tagsText);
  if (tags.length > 0) input.tags = tags;
  return input;
}

// 2 decimals above 100, else 5; then " (+x.xx%)" with a change.
export function priceText(price: number, changePct?: number | null): string {
  let text = price.toFixed(price > 100 ? 2 : 5);
  if (changePct !== null && changePct !== undefined) text += ` (${changePct >= 0 ? "+" : ""}${changePct.toFixed(2)}%)`;
  return text;
}

export function stanceText(stance: string): string {
  return stance.replace(/_/g, " ");
}
