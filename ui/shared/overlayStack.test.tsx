// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useRef, useState } from "react";
import { openOverlayCount, useOverlay } from "./overlayStack";

// A popover opened by its button; it holds a field, a button that opens the
// next popover (when `inner` is given) and, with `locked`, refuses to close.
function Popover({ name, inner, locked = false }: { name: string; inner?: string; locked?: boolean }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useOverlay(open, () => !locked && setOpen(false), box);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        open {name}
      </button>
      {open && (
        <div ref={box} role="dialog" aria-label={name}>
          <input aria-label={`${name} field`} autoFocus />
          {inner && <Popover name={inner} />}
        </div>
      )}
    </>
  );
}

const escape = () => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
const shown = () => screen.queryAllByRole("dialog").map((d) => d.getAttribute("aria-label"));
const press = (name: string) => {
  const button = screen.getByRole("button", { name });
  button.focus();
  fireEvent.pointerDown(button);
  fireEvent.click(button);
};

afterEach(cleanup);

describe("useOverlay", () => {
  it("closes the top overlay on each Escape and gives the focus back to what opened it", () => {
    render(<Popover name="settings" inner="picker" />);
    press("open settings");
    press("open picker");
    expect(shown()).toEqual(["settings", "picker"]);
    expect(document.activeElement).toBe(screen.getByLabelText("picker field"));

    escape();
    expect(shown()).toEqual(["settings"]);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "open picker" }));
    escape();
    expect(shown()).toEqual([]);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "open settings" }));
    expect(openOverlayCount()).toBe(0);
  });

  it("a busy overlay keeps Escape from reaching the one below; a field's own Escape closes nothing", () => {
    render(<Popover name="upload" locked />);
    press("open upload");
    escape();
    expect(shown()).toEqual(["upload"]);

    const field = screen.getByLabelText("upload field");
    field.addEventListener("keydown", (e) => e.preventDefault());
    escape();
    expect(shown()).toEqual(["upload"]);
  });

  it("leaves the focus where the user put it when the overlay closes some other way", () => {
    function Menu() {
      const [open, setOpen] = useState(true);
      useOverlay(open, () => setOpen(false));
      return (
        <>
          {open && <div role="dialog" aria-label="menu" />}
          <button type="button" onClick={() => setOpen(false)}>
            elsewhere
          </button>
        </>
      );
    }
    render(
      <>
        <button type="button">opener</button>
        <Menu />
      </>,
    );
    press("elsewhere");
    expect(shown()).toEqual([]);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "elsewhere" }));
  });
});
