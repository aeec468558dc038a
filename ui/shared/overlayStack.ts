// Every overlay of the page (dialogs, menus, pickers, popovers) registers
// here while it is open. Escape closes the one opened last, and when an
// overlay closes, the keyboard focus goes back to what opened it, unless
// the user has already put it somewhere else.
import { useEffect, useRef, type RefObject } from "react";

interface Entry {
  close: () => void;
  // What opened the overlay, best guess first; the first one still on the
  // page gets the focus back.
  openers: HTMLElement[];
  container?: RefObject<HTMLElement | null>;
}

const stack: Entry[] = [];
// The controls the user last pressed or focused, latest last: a click on a
// button does not focus it in every web view, so presses count too, and an
// overlay that focuses a field of its own as it opens is one of them.
const touched: HTMLElement[] = [];
const TOUCHED_KEPT = 4;
let installed = false;

const CONTROL = "button, a[href], input, select, textarea, summary, [tabindex], [contenteditable='true']";

function controlOf(target: EventTarget | null): HTMLElement | null {
  return target instanceof Element ? target.closest<HTMLElement>(CONTROL) : null;
}

function onEscape(event: KeyboardEvent): void {
  // A field that uses Escape itself (an inline rename, say) marks it handled.
  if (event.key !== "Escape" || event.defaultPrevented || event.isComposing) return;
  const top = stack[stack.length - 1];
  if (!top) return;
  event.preventDefault();
  event.stopPropagation();
  top.close();
}

function install(): void {
  if (installed || typeof document === "undefined") return;
  installed = true;
  const touch = (event: Event) => {
    const control = controlOf(event.target);
    if (!control || touched[touched.length - 1] === control) return;
    touched.push(control);
    if (touched.length > TOUCHED_KEPT) touched.shift();
  };
  document.addEventListener("pointerdown", touch, true);
  document.addEventListener("focusin", touch, true);
  document.addEventListener("keydown", onEscape);
}

// Listening from the start: the first overlay to open may focus a field of
// its own before its registration runs, and its opener must be known then.
install();

const inside = (entry: Entry, el: Element) => entry.container?.current?.contains(el) ?? false;

function openersFor(entry: Entry): HTMLElement[] {
  const active = document.activeElement;
  const found: HTMLElement[] = [];
  for (const candidate of [active, ...[...touched].reverse()]) {
    if (!(candidate instanceof HTMLElement) || candidate === document.body || inside(entry, candidate)) continue;
    if (!found.includes(candidate)) found.push(candidate);
  }
  return found;
}

function usable(el: HTMLElement): boolean {
  return el.isConnected && !el.closest("[hidden], [inert]") && !(el as HTMLButtonElement).disabled;
}

function restoreFocus(entry: Entry): void {
  const active = document.activeElement;
  const lost = !active || active === document.body || !active.isConnected || inside(entry, active);
  if (!lost) return;
  entry.openers.find(usable)?.focus();
}

// The overlays open now, from the bottom; for tests.
export function openOverlayCount(): number {
  return stack.length;
}

// Registers an overlay while `open` is true. `close` is what Escape does
// (it may refuse, for example while the overlay is busy); `container`, when
// given, is the overlay's element, so focus inside it counts as the
// overlay's own.
export function useOverlay(open: boolean, close: () => void, container?: RefObject<HTMLElement | null>): void {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return;
    const entry: Entry = { close: () => latest.current(), openers: [], container };
    entry.openers = openersFor(entry);
    stack.push(entry);
    return () => {
      const index = stack.indexOf(entry);
      if (index >= 0) stack.splice(index, 1);
      restoreFocus(entry);
    };
  }, [open, container]);
}
