// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { TalkDock, type TalkDockProps } from "./TalkDock";
import { TalkOverlay } from "./TalkOverlay";

afterEach(cleanup);

const dockProps = (more: Partial<TalkDockProps> = {}): TalkDockProps => ({
  active: true,
  phase: "listening",
  interim: "",
  error: null,
  supported: true,
  gender: "female",
  onToggle: () => {},
  onGenderChange: () => {},
  talkMode: "realtime",
  pushToTalk: true,
  onTogglePushToTalk: () => {},
  ...more,
});

const space = (type: "keydown" | "keyup", target: EventTarget = window, repeat = false) => {
  const e = new KeyboardEvent(type, { code: "Space", key: " ", bubbles: true, cancelable: true, repeat });
  target.dispatchEvent(e);
  return e;
};

describe("Space as push-to-talk", () => {
  it("holds outside text fields, not in them, and the dock lets go when the window loses focus", () => {
    const held = vi.fn();
    render(
      <>
        <textarea data-testid="composer" />
        <TalkDock {...dockProps({ onPttHeld: held })} />
      </>,
    );
    const composer = screen.getByTestId("composer");
    const typed = space("keydown", composer);
    expect(typed.defaultPrevented).toBe(false);
    space("keyup", composer);
    expect(held).not.toHaveBeenCalled();

    const press = space("keydown", document.body);
    expect(press.defaultPrevented).toBe(true);
    space("keydown", document.body, true);
    expect(held.mock.calls).toEqual([[true]]);
    window.dispatchEvent(new Event("blur"));
    expect(held.mock.calls).toEqual([[true], [false]]);
  });

  it("in the overlay survives the window losing focus and ends with any Space release", () => {
    const held = vi.fn();
    render(
      <TalkOverlay
        productName="Quenza"
        phase="listening"
        interim=""
        error={null}
        talkMode="realtime"
        outputMuted={false}
        pushToTalk
        onExpand={() => {}}
        onStop={() => {}}
        onToggleOutputMuted={() => {}}
        onPttHeld={held}
      />,
    );
    space("keydown", document.body);
    window.dispatchEvent(new Event("blur"));
    expect(held.mock.calls).toEqual([[true]]);
    const input = document.createElement("input");
    document.body.append(input);
    space("keyup", input);
    expect(held.mock.calls).toEqual([[true], [false]]);
    input.remove();
  });

  it("lets go when push-to-talk is turned off while held", () => {
    const held = vi.fn();
    const { rerender } = render(<TalkDock {...dockProps({ onPttHeld: held })} />);
    space("keydown", document.body);
    rerender(<TalkDock {...dockProps({ onPttHeld: held, pushToTalk: false })} />);
    expect(held.mock.calls).toEqual([[true], [false]]);
  });
});

describe("TalkDock", () => {
  it("shows the tools only with their handlers and the lines under the dock", () => {
    const genders: string[] = [];
    render(
      <TalkDock
        {...dockProps({
          active: false,
          phase: "idle",
          talkMode: "classic",
          pushToTalk: false,
          onTogglePushToTalk: undefined,
          supported: false,
          onGenderChange: (g) => genders.push(g),
          fallbackNotice: "Realtime unavailable — switched to classic Talk. boom",
        })}
      />,
    );
    expect(screen.getByTestId("talk-status").textContent).toBe("Voice ready");
    expect(screen.getByTestId("talk-button").getAttribute("title")).toBe("Start Talk");
    expect((screen.getByTestId("talk-button") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByTestId("talk-tool-ptt")).toBeNull();
    expect(screen.queryByTestId("talk-tool-mute")).toBeNull();
    expect(screen.getByText("Microphone needed for Talk. Read still works.")).toBeTruthy();
    expect(screen.getByTestId("talk-fallback").textContent).toBe("Realtime unavailable — switched to classic Talk. boom");
    fireEvent.click(screen.getByTitle("male voice"));
    expect(genders).toEqual(["male"]);
  });

  it("holds with the Hold Speak button and keeps its context menu closed", () => {
    const held = vi.fn();
    render(<TalkDock {...dockProps({ onPttHeld: held, usageLabel: "~$0.02" })} />);
    const hold = screen.getByTestId("talk-hold");
    expect(hold.getAttribute("title")).toBe("Hold to send mic (or Space)");
    expect(screen.getByTitle("Session estimate").textContent).toBe("~$0.02");
    fireEvent.pointerDown(hold, { pointerId: 1 });
    fireEvent.pointerUp(hold, { pointerId: 1 });
    expect(held.mock.calls).toEqual([[true], [false]]);
    expect(fireEvent.contextMenu(hold)).toBe(false);
  });
});
