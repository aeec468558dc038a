// Space as the push-to-talk key, shared by the talk dock and the overlay.
import { useEffect, useRef, type MouseEvent, type PointerEvent } from "react";

// Typing stays typing: text inputs, text areas and editable elements keep
// their Space.
export function isTextTarget(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).tagName !== "string") return false;
  const el = target as HTMLElement;
  if (el.isContentEditable) return true;
  const tag = el.tagName.toLowerCase();
  if (tag === "textarea") return true;
  if (tag !== "input") return false;
  const type = ((el as HTMLInputElement).type || "text").toLowerCase();
  return !["button", "checkbox", "radio", "range", "submit", "reset", "color", "file", "image"].includes(type);
}

export interface SpaceToTalkOptions {
  // Whether Space holds the talk key now.
  enabled: boolean;
  onHeld?: (held: boolean) => void;
  // The dock lets go when the window loses focus (a key released in another
  // window never reaches us) and tests the release's target like the press;
  // the overlay releases on any Space release and ignores focus.
  releaseOnBlur: boolean;
}

export function useSpaceToTalk({ enabled, onHeld, releaseOnBlur }: SpaceToTalkOptions): void {
  const handler = useRef(onHeld);
  handler.current = onHeld;
  const active = enabled && !!onHeld;
  useEffect(() => {
    if (!active) return;
    let held = false;
    const release = () => {
      if (!held) return;
      held = false;
      handler.current?.(false);
    };
    const down = (e: KeyboardEvent) => {
      if (e.code !== "Space" || e.repeat || isTextTarget(e.target)) return;
      e.preventDefault();
      if (held) return;
      held = true;
      handler.current?.(true);
    };
    const up = (e: KeyboardEvent) => {
      if (e.code !== "Space") return;
      if (releaseOnBlur && isTextTarget(e.target)) return;
      e.preventDefault();
      release();
    };
    window.addEventListener("keydown", down);
    window.addEventListener("keyup", up);
    if (releaseOnBlur) window.addEventListener("blur", release);
    return () => {
      window.removeEventListener("keydown", down);
      window.removeEventListener("keyup", up);
      window.removeEventListener("blur", release);
      release();
    };
  }, [active, releaseOnBlur]);
}

// Pointer handlers of a "Hold Speak" button: a press captures the pointer
// and holds, a release or cancel lets go, and no context menu opens.
export function holdButtonHandlers(onHeld: (held: boolean) => void, stopPropagation = false) {
  return {
    onPointerDown: (e: PointerEvent<HTMLElement>) => {
      if (stopPropagation) e.stopPropagation();
      e.currentTarget.setPointerCapture?.(e.pointerId);
      onHeld(true);
    },
    onPointerUp: (e: PointerEvent<HTMLElement>) => {
      if (stopPropagation) e.stopPropagation();
      onHeld(false);
    },
    onPointerCancel: () => onHeld(false),
    onContextMenu: (e: MouseEvent<HTMLElement>) => e.preventDefault(),
  };
}
