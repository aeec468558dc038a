// Placing screenshots into the compose form's capture slots: slot keys, the
// room rules, capture times and the undated queue.
import { parseCaptureTime } from "./captureTime";

export const maxShotsPerSlot = 6;
export const maxFilesPerIntake = 6;

export interface SlotShot {
  path: string;
  originalName: string;
  capturedAt: string | null;
}

export interface UndatedShot {
  path: string;
  originalName: string;
  slotKey: string;
}

export type ShotsMap = Record<string, SlotShot[]>;

export interface SlotLike {
  role: string;
  label: string;
}

// role:label:position, e.g. direction:5m:0
export function slotKey(slot: SlotLike, position: number): string {
  return `${slot.role}:${slot.label}:${position}`;
}

export function slotKeys(slots: SlotLike[]): string[] {
  return slots.map(slotKey);
}

// The last component of a path ("/" or "\\" separated), or "".
export function lastComponent(path: string): string {
  return path.split(/[/\\]/).pop() ?? "";
}

// The file's name, else the last path component, else "shot.png".
export function shotName(path: string, name?: string | null): string {
  return name || lastComponent(path) || "shot.png";
}

export interface IntakeState {
  shots: ShotsMap;
  entryDate: string;
  undated: UndatedShot[];
  dialogDate: string;
  dialogTime: string;
  applyToAll: boolean;
}

function held(shots: ShotsMap, key: string): number {
  return shots[key]?.length ?? 0;
}

// The preferred slot when it has room, else the first with room, else none.
export function roomFor(keys: string[], shots: ShotsMap, preferred: string | null): string | null {
  if (preferred !== null && held(shots, preferred) < maxShotsPerSlot) return preferred;
  return keys.find((k) => held(shots, k) < maxShotsPerSlot) ?? null;
}

// The earliest capture date of the shots becomes the entry date when that is
// empty or today (a date chosen by hand stays).
export function datedEntry(entryDate: string, capturedAts: Array<string | null>, today: string): string {
  const dates = capturedAts.filter((c): c is string => !!c).map((c) => c.slice(0, 10));
  if (dates.length === 0) return entryDate;
  const earliest = dates.reduce((a, b) => (b < a ? b : a));
  return entryDate === "" || entryDate === today ? earliest : entryDate;
}

// Adds files to the slots: with a target, each goes to the target or the
// first slot with room; without one, one per empty box before boxes fill up.
// `today` and `now` preset the undated dialog.
export interface ShotPlacement {
  target: string | null;
  today: string;
  now: string;
}

export function addShots(
  state: IntakeState,
  keys: string[],
  files: Array<{ path: string; originalName?: string | null }>,
  { target, today, now }: ShotPlacement,
): IntakeState {
  if (files.length === 0 || keys.length === 0) return state;
  const shots: ShotsMap = { ...state.shots };
  const empty = () => keys.find((k) => held(shots, k) === 0);
  let current: string =
    (target !== null && held(shots, target) < maxShotsPerSlot ? target : undefined) ??
    empty() ??
    keys.find((k) => held(shots, k) < maxShotsPerSlot) ??
    keys[0];
  const added: Array<SlotShot & { slotKey: string }> = [];
  for (const file of files) {
    const key = roomFor(keys, shots, target !== null ? target : current);
    if (key === null) break;
    const originalName = shotName(file.path, file.originalName);
    const shot: SlotShot = { path: file.path, originalName, capturedAt: parseCaptureTime(originalName) };
    shots[key] = [...(shots[key] ?? []), shot];
    added.push({ ...shot, slotKey: key });
    if (target === null) current = empty() ?? current;
  }
  const undated = added
    .filter((s) => !s.capturedAt)
    .map((s) => ({ path: s.path, originalName: s.originalName, slotKey: s.slotKey }));
  const next: IntakeState = {
    ...state,
    shots,
    entryDate: datedEntry(state.entryDate, added.map((s) => s.capturedAt), today),
  };
  if (undated.length > 0) {
    next.undated = [...state.undated, ...undated];
    next.dialogDate = today;
    next.dialogTime = now;
    next.applyToAll = undated.length > 1;
  }
  return next;
}

// Replaces the capture time of the given shots, then dates the entry.
export function setCaptureTimes(
  state: IntakeState,
  targets: Array<{ slotKey: string; path: string }>,
  capturedAt: string,
  today: string,
): IntakeState {
  const shots: ShotsMap = { ...state.shots };
  for (const t of targets) {
    const list = shots[t.slotKey];
    if (!list) continue;
    shots[t.slotKey] = list.map((s) => (s.path === t.path ? { ...s, capturedAt } : s));
  }
  return { ...state, shots, entryDate: datedEntry(state.entryDate, targets.map(() => capturedAt), today) };
}

// "Save time" of the undated dialog: every queued shot with apply-to-all
// and more than one queued, else only the first.
export function saveUndatedTime(state: IntakeState, capturedAt: string, today: string): IntakeState {
  const count = state.applyToAll && state.undated.length > 1 ? state.undated.length : 1;
  const done = state.undated.slice(0, count);
  const next = setCaptureTimes(state, done, capturedAt, today);
  return { ...next, undated: state.undated.slice(count) };
}

// "Skip": the first queued shot stays undated.
export function skipUndated(state: IntakeState): IntakeState {
  return { ...state, undated: state.undated.slice(1) };
}

// Removes one shot; an emptied slot leaves the map.
export function removeShot(shots: ShotsMap, key: string, path: string): ShotsMap {
  const rest = (shots[key] ?? []).filter((s) => s.path !== path);
  const next = { ...shots };
  if (rest.length === 0) delete next[key];
  else next[key] = rest;
  return next;
}
