// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { shellInfo } from "../api/shellInfo";
import { resetTransport, setTransport } from "../api/transport";
import { FakeTransport, settle } from "../test/fakeTransport";
import { TalkOrbView } from "./TalkOrbView";
import { ORB_START_STATE, type TalkOrbState } from "./orb";

let fake: FakeTransport;
const sent = () =>
  fake.calls.filter((c) => c.cmd === "plugin:event|emit" && c.args.event === "talk-orb-cmd").map((c) => c.args.payload);
const dragged = () => fake.calls.filter((c) => c.cmd === "plugin:window|start_dragging").length;

async function show(state: Partial<TalkOrbState>) {
  await act(async () => {
    fake.emit("talk-orb-state", { ...ORB_START_STATE, ...state });
    await settle();
  });
}

beforeEach(async () => {
  fake = new FakeTransport();
  setTransport(fake);
  shellInfo.label = "talk-orb";
  shellInfo.nativeWindows = true;
  render(<TalkOrbView />);
  await act(() => settle());
});
afterEach(() => {
  cleanup();
  resetTransport();
  shellInfo.label = "main";
  shellInfo.nativeWindows = false;
});

describe("talk-orb view", () => {
  it("shows Connecting… until the first state, then each state whole; see-through while shown", async () => {
    expect(screen.getByTestId("talk-orb-label").textContent).toBe("Connecting…");
    // Listening, it asks the main window for the state.
    expect(fake.calls.map((c) => c.args.event)).toEqual(["talk-orb-ready"]);
    expect(document.documentElement.classList.contains("talk-orb-window")).toBe(true);
    expect(document.body.classList.contains("talk-orb-window")).toBe(true);

    await show({ phase: "listening", talkMode: "classic", productName: "Hill", usageLabel: "~$0.01 · 1 turn" });
    expect(screen.getByText("Hill Talk")).toBeTruthy();
    expect(screen.getByTestId("talk-orb-mode").textContent).toBe("Classic · ~$0.01 · 1 turn");
    expect(screen.getByRole("button", { name: "Mute" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "PTT" })).toBeNull();
    expect(screen.getByTestId("talk-orb-label").textContent).toBe("Listening");

    await show({ phase: "error", error: "Realtime error", outputMuted: true });
    expect(screen.getByTestId("talk-orb-mode").textContent).toBe("Realtime");
    expect(screen.getByText("Quenza Talk")).toBeTruthy();
    expect(screen.getByTestId("talk-orb-error").textContent).toBe("Realtime error");
    expect(screen.getByRole("button", { name: "Unmute" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByTestId("talk-orb-view").querySelector("[data-tone]")!.getAttribute("data-tone")).toBe("error");

    cleanup();
    expect(document.documentElement.classList.contains("talk-orb-window")).toBe(false);
    expect(document.body.classList.contains("talk-orb-window")).toBe(false);
  });

  it("sends its buttons and drags the window from anywhere but a button", async () => {
    await show({ phase: "speaking", pushToTalk: false });
    fireEvent.click(screen.getByTitle("Restore main window"));
    fireEvent.click(screen.getByTitle("Stop Talk"));
    fireEvent.click(screen.getByRole("button", { name: "Mute" }));
    fireEvent.click(screen.getByRole("button", { name: "PTT" }));
    expect(screen.queryByRole("button", { name: "Hold Speak" })).toBeNull();
    await act(() => settle());
    expect(sent()).toEqual([{ type: "expand" }, { type: "stop" }, { type: "toggleMute" }, { type: "togglePtt" }]);

    fireEvent.pointerDown(screen.getByTitle("Stop Talk"), { button: 0 });
    expect(dragged()).toBe(0);
    fireEvent.pointerDown(screen.getByTestId("talk-orb-label"), { button: 0 });
    expect(dragged()).toBe(1);
  });

  it("holds the talk key with Space or Hold Speak while push-to-talk is on, and lets go when it goes off", async () => {
    fireEvent.keyDown(window, { code: "Space", key: " " });
    expect(sent()).toEqual([]);
    await show({ phase: "listening", pushToTalk: true });

    const press = new KeyboardEvent("keydown", { code: "Space", key: " ", cancelable: true });
    window.dispatchEvent(press);
    expect(press.defaultPrevented).toBe(true);
    fireEvent.keyDown(window, { code: "Space", key: " ", repeat: true });
    fireEvent.keyUp(window, { code: "Space", key: " " });
    await act(() => settle());
    expect(sent()).toEqual([{ type: "pttHeld", held: true }, { type: "pttHeld", held: false }]);

    fake.calls = [];
    const speak = screen.getByRole("button", { name: "Hold Speak" });
    fireEvent.pointerDown(speak, { button: 0, pointerId: 1 });
    fireEvent.pointerUp(speak, { pointerId: 1 });
    fireEvent.pointerDown(speak, { button: 0, pointerId: 1 });
    fireEvent.pointerCancel(speak, { pointerId: 1 });
    const menu = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    speak.dispatchEvent(menu);
    expect(menu.defaultPrevented).toBe(true);
    expect(dragged()).toBe(0);

    await show({ phase: "listening", pushToTalk: false });
    await act(() => settle());
    expect(sent()).toEqual([
      { type: "pttHeld", held: true },
      { type: "pttHeld", held: false },
      { type: "pttHeld", held: true },
      { type: "pttHeld", held: false },
      { type: "pttHeld", held: false },
    ]);
  });
});
