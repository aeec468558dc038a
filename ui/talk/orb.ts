// The floating talk window (the talk orb) and the main window's parking
// while it shows. The orb is a second page of the same files; the two
// windows share only two broadcast events: the talk's state (main → orb)
// and the orb's buttons (orb → main). Window operations need the desktop
// shell and do nothing in a plain browser tab; the events work in both.
import { type Unsubscribe } from "../api/events";
import { shellInfo } from "../api/shellInfo";
import { invoke, subscribe } from "../api/transport";
import { errorText } from "../util/text";
import type { TalkPhase } from "./talkState";
import type { TalkMode } from "./talkText";

export const TALK_ORB_LABEL = "talk-orb";
export const TALK_ORB_STATE_EVENT = "talk-orb-state";
export const TALK_ORB_CMD_EVENT = "talk-orb-cmd";
// The orb's page is made before it can listen: once it does, it says so and
// the main window sends the state again.
export const TALK_ORB_READY_EVENT = "talk-orb-ready";
export const ORB_OPEN_TIMEOUT_MS = 8000;
export const ORB_CLOSE_AFTER_STOP_MS = 30;
// Far outside any screen, in logical pixels.
export const PARKED_AT = -20000;

export const ORB_WINDOW_OPTIONS = {
  label: TALK_ORB_LABEL,
  url: "/?window=talk-orb",
  title: "Quenza Talk",
  width: 340,
  height: 460,
  resizable: false,
  decorations: false,
  transparent: true,
  alwaysOnTop: true,
  skipTaskbar: true,
  focus: false,
  visible: true,
  shadow: false,
};

// The shell's refusals on displays that do not let a program place its
// windows (Wayland).
const NO_MOVING = "Moving a window is not available on this display";
const NO_KEEP_ABOVE = "Keeping a window on top is not available on this display";

export interface TalkOrbState {
  phase: TalkPhase;
  interim: string;
  error: string | null;
  productName: string;
  talkMode: TalkMode;
  outputMuted: boolean;
  pushToTalk: boolean;
  usageLabel: string | null;
}

export type TalkOrbCommand =
  | { type: "expand" | "stop" | "toggleMute" | "togglePtt" }
  | { type: "pttHeld"; held: boolean };

export const ORB_START_STATE: TalkOrbState = {
  phase: "loading",
  interim: "",
  error: null,
  productName: "Quenza",
  talkMode: "realtime",
  outputMuted: false,
  pushToTalk: false,
  usageLabel: null,
};

const PHASES: readonly TalkPhase[] = ["idle", "loading", "listening", "thinking", "speaking", "error", "unsupported"];

// A payload from the other window, read field by field: what is missing or
// of the wrong kind takes the start value.
export function readTalkOrbState(payload: unknown): TalkOrbState {
  const p = (typeof payload === "object" && payload !== null ? payload : {}) as Record<string, unknown>;
  const text = (v: unknown, d: string) => (typeof v === "string" ? v : d);
  const textOrNull = (v: unknown) => (typeof v === "string" ? v : null);
  const flag = (v: unknown) => v === true;
  return {
    phase: PHASES.includes(p.phase as TalkPhase) ? (p.phase as TalkPhase) : ORB_START_STATE.phase,
    interim: text(p.interim, ""),
    error: textOrNull(p.error),
    productName: text(p.productName, ORB_START_STATE.productName),
    talkMode: p.talkMode === "classic" ? "classic" : "realtime",
    outputMuted: flag(p.outputMuted),
    pushToTalk: flag(p.pushToTalk),
    usageLabel: textOrNull(p.usageLabel),
  };
}

function readTalkOrbCommand(payload: unknown): TalkOrbCommand | null {
  if (typeof payload !== "object" || payload === null) return null;
  const p = payload as Record<string, unknown>;
  switch (p.type) {
    case "expand":
    case "stop":
    case "toggleMute":
    case "togglePtt":
      return { type: p.type };
    case "pttHeld":
      return { type: "pttHeld", held: p.held === true };
    default:
      return null;
  }
}

export function isTalkOrbWindow(): boolean {
  try {
    return shellInfo.label === TALK_ORB_LABEL;
  } catch {
    return false;
  }
}

function windowCall<T = unknown>(name: string, args: Record<string, unknown> = {}, label?: string): Promise<T> {
  return invoke<T>(`plugin:window|${name}`, label ? { ...args, label } : args);
}

const logical = (a: string, b: string, x: number, y: number) => ({ value: { type: "Logical", [a]: x, [b]: y } });

function refusedBy(err: unknown, text: string): boolean {
  return errorText(err).includes(text);
}

function within<T>(promise: Promise<T>, ms: number, timeoutText: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(timeoutText)), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (err) => {
        clearTimeout(timer);
        reject(err);
      },
    );
  });
}

// Makes the orb window, or shows the one left from an earlier talk (the
// shell finds it by its label), and keeps it above other windows.
export async function openTalkOrb(): Promise<boolean> {
  if (!shellInfo.nativeWindows) return false;
  try {
    const made = invoke("plugin:webview|create_webview_window", { options: ORB_WINDOW_OPTIONS });
    await within(made, ORB_OPEN_TIMEOUT_MS, "Talk orb window timed out");
    try {
      await windowCall("set_always_on_top", { value: true }, TALK_ORB_LABEL);
    } catch (err) {
      // The orb still shows; it just may go behind other windows.
      if (!refusedBy(err, NO_KEEP_ABOVE)) throw err;
      console.warn("Talk orb cannot be kept on top:", err);
    }
    return true;
  } catch (err) {
    console.warn("Failed to open desktop Talk orb:", err);
    return false;
  }
}

export async function focusTalkOrb(): Promise<void> {
  if (!shellInfo.nativeWindows) return;
  await windowCall("set_always_on_top", { value: true }, TALK_ORB_LABEL).catch(() => {});
  await windowCall("set_focus", {}, TALK_ORB_LABEL).catch(() => {});
}

export async function closeTalkOrb(): Promise<void> {
  if (!shellInfo.nativeWindows) return;
  try {
    await windowCall("close", {}, TALK_ORB_LABEL);
  } catch (err) {
    console.warn("Failed to close desktop Talk orb:", err);
  }
}

interface Bounds {
  x: number;
  y: number;
  w: number;
  h: number;
}

// The main window's place before it was parked, in logical pixels.
let savedBounds: Bounds | null = null;

export function parkedBounds(): Bounds | null {
  return savedBounds;
}

// Moves the calling (main) window out of sight. Where the display does not
// let it be moved, it is minimised instead: it keeps its task-bar entry, so
// the user can always get back to it, and nothing needs putting back.
export async function parkMainWindow(): Promise<void> {
  if (!shellInfo.nativeWindows) return;
  try {
    const scale = (await windowCall<number>("scale_factor")) || 1;
    const at = await windowCall<{ x: number; y: number }>("outer_position");
    const size = await windowCall<{ width: number; height: number }>("outer_size");
    savedBounds = { x: at.x / scale, y: at.y / scale, w: size.width / scale, h: size.height / scale };
    try {
      await windowCall("set_position", logical("x", "y", PARKED_AT, PARKED_AT));
    } catch (err) {
      if (!refusedBy(err, NO_MOVING)) throw err;
      savedBounds = null;
      await windowCall("minimize");
    }
  } catch (err) {
    console.warn("Failed to park main window:", err);
  }
}

export async function restoreMainWindow(): Promise<void> {
  if (!shellInfo.nativeWindows) return;
  try {
    await windowCall("unminimize");
    await windowCall("show");
    const bounds = savedBounds;
    if (bounds) {
      savedBounds = null;
      await windowCall("set_size", logical("width", "height", bounds.w, bounds.h));
      await windowCall("set_position", logical("x", "y", bounds.x, bounds.y));
    }
    await windowCall("set_focus");
  } catch (err) {
    console.warn("Failed to restore main window:", err);
  }
}

function emit(event: string, payload: unknown): Promise<unknown> {
  return invoke("plugin:event|emit", { event, payload });
}

export async function publishTalkOrbState(state: TalkOrbState): Promise<void> {
  try {
    await emit(TALK_ORB_STATE_EVENT, state);
  } catch (err) {
    console.warn("Failed to publish Talk orb state:", err);
  }
}

export function onTalkOrbState(handler: (state: TalkOrbState) => void): Promise<Unsubscribe> {
  return subscribe(TALK_ORB_STATE_EVENT, (payload) => handler(readTalkOrbState(payload)));
}

export async function announceTalkOrbReady(): Promise<void> {
  try {
    await emit(TALK_ORB_READY_EVENT, null);
  } catch (err) {
    console.warn("Failed to send Talk orb command:", err);
  }
}

export function onTalkOrbReady(handler: () => void): Promise<Unsubscribe> {
  return subscribe(TALK_ORB_READY_EVENT, () => handler());
}

export async function sendTalkOrbCommand(command: TalkOrbCommand): Promise<void> {
  try {
    await emit(TALK_ORB_CMD_EVENT, command);
  } catch (err) {
    console.warn("Failed to send Talk orb command:", err);
    return;
  }
  // The talk stops in the main window, which closes the orb too; the orb
  // does not wait for it.
  if (command.type === "stop" && isTalkOrbWindow()) {
    setTimeout(() => void closeTalkOrb(), ORB_CLOSE_AFTER_STOP_MS);
  }
}

export function onTalkOrbCommand(handler: (command: TalkOrbCommand) => void): Promise<Unsubscribe> {
  return subscribe(TALK_ORB_CMD_EVENT, (payload) => {
    const command = readTalkOrbCommand(payload);
    if (command) handler(command);
  });
}

// Lets the user move the calling window with the pointer that is down.
export function dragOrbWindow(): void {
  if (!shellInfo.nativeWindows) return;
  windowCall("start_dragging").catch(() => {});
}
