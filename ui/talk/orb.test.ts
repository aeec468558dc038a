import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { shellInfo } from "../api/shellInfo";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport, settle, type Call } from "../test/fakeTransport";
import {
  ORB_START_STATE,
  onTalkOrbState,
  openTalkOrb,
  parkMainWindow,
  parkedBounds,
  readTalkOrbState,
  restoreMainWindow,
  sendTalkOrbCommand,
  type TalkOrbState,
} from "./orb";
import { OrbLifecycle, talkOrbState, type OrbTalkView } from "./orbLifecycle";

// ---- a recording stand-in for the desktop shell ------------------------------

let fake: FakeTransport;
let refusals: Map<string, string>;
let hang: Set<string>;
let warnings: string[];
const windowCalls = () =>
  fake.calls
    .filter((c) => c.cmd.startsWith("plugin:window|") || c.cmd.startsWith("plugin:webview|"))
    .map((c) => [c.cmd.replace(/^plugin:\w+\|/, ""), c.args.label ?? "self", (c.args.value ?? null) as unknown]);
const emitted = (event: string) =>
  fake.calls.filter((c) => c.cmd === "plugin:event|emit" && c.args.event === event).map((c) => c.args.payload);

function shell(call: Call): unknown {
  const name = call.cmd.replace(/^plugin:\w+\|/, "");
  if (hang.has(name)) return new Promise(() => {});
  const refusal = refusals.get(name);
  if (refusal) throw refusal;
  switch (name) {
    case "scale_factor":
      return 2;
    case "outer_position":
      return { x: 200, y: 100 };
    case "outer_size":
      return { width: 2880, height: 1800 };
    case "create_webview_window":
      return { label: "talk-orb", created: true };
    case "emit":
      // The shell broadcasts to every window, this one too.
      queueMicrotask(() => fake.emit(call.args.event as string, call.args.payload));
      return null;
    default:
      return null;
  }
}

beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeTransport();
  refusals = new Map();
  hang = new Set();
  fake.respond = shell;
  setTransport(fake);
  shellInfo.nativeWindows = true;
  shellInfo.label = "main";
  warnings = [];
  vi.spyOn(console, "warn").mockImplementation((...args: unknown[]) => void warnings.push(String(args[0])));
});
afterEach(async () => {
  // Forget any parked bounds between tests.
  await restoreMainWindow();
  vi.useRealTimers();
  vi.restoreAllMocks();
  resetTransport();
  shellInfo.nativeWindows = false;
  shellInfo.label = "main";
});

const logical = (a: string, b: string, x: number, y: number) => ({ type: "Logical", [a]: x, [b]: y });

describe("main window parking", () => {
  it("saves the bounds in logical pixels and moves out of sight; restore puts them back once", async () => {
    await parkMainWindow();
    expect(parkedBounds()).toEqual({ x: 100, y: 50, w: 1440, h: 900 });
    expect(windowCalls()).toEqual([
      ["scale_factor", "self", null],
      ["outer_position", "self", null],
      ["outer_size", "self", null],
      ["set_position", "self", logical("x", "y", -20000, -20000)],
    ]);
    fake.calls = [];
    await restoreMainWindow();
    expect(windowCalls()).toEqual([
      ["unminimize", "self", null],
      ["show", "self", null],
      ["set_size", "self", logical("width", "height", 1440, 900)],
      ["set_position", "self", logical("x", "y", 100, 50)],
      ["set_focus", "self", null],
    ]);
    expect(parkedBounds()).toBeNull();
    fake.calls = [];
    await restoreMainWindow();
    expect(windowCalls().map((c) => c[0])).toEqual(["unminimize", "show", "set_focus"]);
    expect(warnings).toEqual([]);
  });

  it("minimises where the display refuses to move windows", async () => {
    refusals.set("set_position", "Moving a window is not available on this display");
    await parkMainWindow();
    expect(windowCalls().slice(3).map((c) => c[0])).toEqual(["set_position", "minimize"]);
    expect(parkedBounds()).toBeNull();
    expect(warnings).toEqual([]);
    fake.calls = [];
    await restoreMainWindow();
    expect(windowCalls().map((c) => c[0])).toEqual(["unminimize", "show", "set_focus"]);
  });

  it("logs other failures and changes nothing else", async () => {
    refusals.set("outer_size", "Window main not found");
    await parkMainWindow();
    refusals.set("show", "Window main not found");
    await restoreMainWindow();
    expect(warnings).toEqual(["Failed to park main window:", "Failed to restore main window:"]);
    expect(windowCalls().map((c) => c[0])).not.toContain("set_position");
  });
});

describe("the orb window", () => {
  it("is made with its options and kept on top; keep-above refused still shows it", async () => {
    expect(await openTalkOrb()).toBe(true);
    const made = fake.calls.find((c) => c.cmd === "plugin:webview|create_webview_window")!;
    expect(made.args.options).toMatchObject({ label: "talk-orb", url: "/?window=talk-orb", title: "Quenza Talk", width: 340, height: 460 });
    expect(windowCalls().at(-1)).toEqual(["set_always_on_top", "talk-orb", true]);

    refusals.set("set_always_on_top", "Keeping a window on top is not available on this display");
    expect(await openTalkOrb()).toBe(true);
    expect(warnings).toEqual(["Talk orb cannot be kept on top:"]);
  });

  it("gives up after 8 s without an answer", async () => {
    hang.add("create_webview_window");
    const opened = openTalkOrb();
    await vi.advanceTimersByTimeAsync(7999);
    expect(warnings).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(await opened).toBe(false);
    expect(warnings).toEqual(["Failed to open desktop Talk orb:"]);
    const error = vi.mocked(console.warn).mock.calls[0][1] as Error;
    expect(error.message).toBe("Talk orb window timed out");
  });

  it("does nothing outside the desktop shell, but the events still go both ways", async () => {
    shellInfo.nativeWindows = false;
    expect(await openTalkOrb()).toBe(false);
    await parkMainWindow();
    await restoreMainWindow();
    expect(windowCalls()).toEqual([]);
    const seen: TalkOrbState[] = [];
    await onTalkOrbState((s) => seen.push(s));
    fake.emit("talk-orb-state", { phase: "speaking", talkMode: "classic", productName: 7 });
    expect(seen).toEqual([{ ...ORB_START_STATE, phase: "speaking", talkMode: "classic" }]);
    expect(warnings).toEqual([]);
  });

  it("closes itself 30 ms after sending stop from the orb", async () => {
    shellInfo.label = "talk-orb";
    await sendTalkOrbCommand({ type: "toggleMute" });
    await sendTalkOrbCommand({ type: "stop" });
    expect(emitted("talk-orb-cmd")).toEqual([{ type: "toggleMute" }, { type: "stop" }]);
    await vi.advanceTimersByTimeAsync(29);
    expect(windowCalls()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(windowCalls()).toEqual([["close", "talk-orb", null]]);
  });

  it("stays open when the stop could not be sent", async () => {
    shellInfo.label = "talk-orb";
    refusals.set("emit", "Bridge closed");
    await sendTalkOrbCommand({ type: "stop" });
    await vi.advanceTimersByTimeAsync(100);
    expect(windowCalls()).toEqual([]);
    expect(warnings).toEqual(["Failed to send Talk orb command:"]);
  });

  it("reads a state payload field by field", () => {
    expect(readTalkOrbState(null)).toEqual(ORB_START_STATE);
    expect(readTalkOrbState({ phase: "dancing", error: "x", usageLabel: "~$0.01 · 1 turn", outputMuted: "yes" })).toEqual({
      ...ORB_START_STATE,
      error: "x",
      usageLabel: "~$0.01 · 1 turn",
    });
  });
});

// ---- the lifecycle in the main window -----------------------------------------

describe("OrbLifecycle", () => {
  let expanded: boolean[];
  let acted: string[];
  let lifecycle: OrbLifecycle;
  let view: OrbTalkView;

  const state = (over: Partial<TalkOrbState> = {}): TalkOrbState =>
    talkOrbState({ phase: "listening", interim: "Listening…", error: null, talkMode: "realtime", outputMuted: false, pushToTalk: true, usageLabel: "", ...over });
  function set(over: Partial<OrbTalkView>) {
    view = { ...view, ...over };
    if (over.phase && !over.state) view.state = { ...view.state, phase: over.phase };
    lifecycle.update(view);
  }
  const command = (payload: unknown) => fake.emit("talk-orb-cmd", payload);

  beforeEach(() => {
    expanded = [];
    acted = [];
    lifecycle = new OrbLifecycle({ setChatExpanded: (e) => expanded.push(e) });
    view = {
      active: false,
      phase: "idle",
      chatExpanded: false,
      state: state({ phase: "idle" }),
      actions: {
        stop: () => acted.push("stop"),
        toggleMute: () => acted.push("toggleMute"),
        togglePtt: () => acted.push("togglePtt"),
        setPttHeld: (held) => acted.push(`held:${held}`),
      },
    };
  });

  it("opens the orb once the talk listens, parks, publishes and follows the orb's buttons", async () => {
    set({ active: true, phase: "loading" });
    await settle(10);
    expect(windowCalls()).toEqual([]);
    expect(fake.listening()).toEqual(["talk-orb-cmd", "talk-orb-ready"]);

    set({ phase: "listening" });
    set({ phase: "listening" });
    await settle(30);
    expect(lifecycle.isOrbOpen).toBe(true);
    expect(windowCalls().filter((c) => c[0] === "create_webview_window")).toHaveLength(1);
    expect(windowCalls().map((c) => c[0])).toContain("set_focus");
    expect(parkedBounds()).toEqual({ x: 100, y: 50, w: 1440, h: 900 });
    expect(emitted("talk-orb-state")).toEqual([state()]);

    set({ phase: "speaking" });
    set({ phase: "speaking" });
    expect(emitted("talk-orb-state").map((s) => (s as TalkOrbState).phase)).toEqual(["listening", "speaking"]);
    // The orb's page, once it listens, gets the state again.
    fake.emit("talk-orb-ready", null);
    expect(emitted("talk-orb-state").map((s) => (s as TalkOrbState).phase)).toEqual(["listening", "speaking", "speaking"]);

    command({ type: "pttHeld", held: true });
    command({ type: "togglePtt" });
    command({ type: "toggleMute" });
    command({ type: "dance" });
    expect(acted).toEqual(["held:true", "togglePtt", "toggleMute"]);

    fake.calls = [];
    command({ type: "stop" });
    await settle(30);
    expect(acted.at(-1)).toBe("stop");
    expect(lifecycle.isOrbOpen).toBe(false);
    expect(windowCalls()).toEqual([
      ["close", "talk-orb", null],
      ["unminimize", "self", null],
      ["show", "self", null],
      ["set_size", "self", logical("width", "height", 1440, 900)],
      ["set_position", "self", logical("x", "y", 100, 50)],
      ["set_focus", "self", null],
    ]);
    await settle(10);
    expect(fake.listening()).toEqual([]);
    set({ active: false, phase: "idle" });
    await settle(10);
    expect(windowCalls().filter((c) => c[0] === "set_focus")).toHaveLength(1);
  });

  it("ignores push-to-talk from the orb in a classic talk, and every command while no talk runs", async () => {
    set({ active: true, phase: "listening", state: state({ talkMode: "classic" }) });
    await settle(30);
    expect(view.state.pushToTalk).toBe(false);
    command({ type: "togglePtt" });
    command({ type: "pttHeld", held: true });
    command({ type: "toggleMute" });
    expect(acted).toEqual(["toggleMute"]);
    set({ active: false, phase: "idle" });
    await settle(10);
    command({ type: "toggleMute" });
    command({ type: "stop" });
    expect(acted).toEqual(["toggleMute"]);
  });

  it("expand closes the orb and brings the main window back while the talk goes on", async () => {
    set({ active: true, phase: "listening" });
    await settle(30);
    command({ type: "expand" });
    await settle(30);
    expect(expanded.at(-1)).toBe(true);
    expect(lifecycle.isOrbOpen).toBe(false);
    expect(acted).toEqual([]);
    set({ chatExpanded: true, phase: "speaking" });
    await settle(30);
    expect(windowCalls().filter((c) => c[0] === "create_webview_window")).toHaveLength(1);
    lifecycle.backToOrb();
    await settle(30);
    expect(lifecycle.isOrbOpen).toBe(true);
    expect(windowCalls().filter((c) => c[0] === "create_webview_window")).toHaveLength(2);
  });

  it("keeps the overlay when the orb cannot open: no park, no second try in the talk", async () => {
    hang.add("create_webview_window");
    set({ active: true, phase: "listening" });
    await vi.advanceTimersByTimeAsync(8000);
    await settle(10);
    expect(lifecycle.isOrbOpen).toBe(false);
    expect(warnings).toEqual(["Failed to open desktop Talk orb:"]);
    expect(windowCalls().map((c) => c[0])).toEqual(["create_webview_window"]);
    set({ phase: "speaking" });
    await settle(10);
    expect(windowCalls().map((c) => c[0])).toEqual(["create_webview_window"]);
    expect(emitted("talk-orb-state")).toEqual([]);
  });

  it("closes an orb that opened after the talk had already ended", async () => {
    let answer: (v: unknown) => void = () => {};
    fake.respond = (call) =>
      call.cmd === "plugin:webview|create_webview_window" ? new Promise((r) => (answer = r)) : shell(call);
    set({ active: true, phase: "listening" });
    await settle(10);
    set({ active: false, phase: "idle" });
    answer({ label: "talk-orb", created: true });
    await settle(30);
    expect(lifecycle.isOrbOpen).toBe(false);
    expect(windowCalls().map((c) => c[0])).toContain("close");
    expect(parkedBounds()).toBeNull();
  });
});
