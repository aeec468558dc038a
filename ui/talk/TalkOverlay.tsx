// The talk over the whole chat view while a talk runs in the main window:
// a header, and a card with the orb that the user can drag around.
import { Hand, Mic, Volume2, VolumeX } from "lucide-react";
import { useLayoutEffect, useRef, useState, type PointerEvent } from "react";
import { holdButtonHandlers, useSpaceToTalk } from "./pushToTalkKey";
import type { TalkPhase } from "./talkState";
import { isLookingUp, orbLook, orbStatusLabel, type TalkMode } from "./talkText";

export interface TalkOverlayProps {
  productName: string;
  phase: TalkPhase;
  interim: string;
  error: string | null;
  talkMode: TalkMode;
  outputMuted: boolean;
  pushToTalk: boolean;
  usageLabel?: string | null;
  onExpand: () => void;
  onStop: () => void;
  onToggleOutputMuted: () => void;
  onTogglePushToTalk?: () => void;
  onPttHeld?: (held: boolean) => void;
}

export const CARD_MARGIN = 12;
export const CARD_FALLBACK = { width: 280, height: 320 };

export interface Point {
  x: number;
  y: number;
}

// Keeps the card at least the margin inside the overlay on every side.
export function clampCard(at: Point, overlay: { width: number; height: number }, card: { width: number; height: number }): Point {
  const maxX = Math.max(CARD_MARGIN, overlay.width - card.width - CARD_MARGIN);
  const maxY = Math.max(CARD_MARGIN, overlay.height - card.height - CARD_MARGIN);
  return { x: Math.min(Math.max(at.x, CARD_MARGIN), maxX), y: Math.min(Math.max(at.y, CARD_MARGIN), maxY) };
}

// Until dragged: centred across, its middle at 42 % of the height.
export function initialCardPosition(overlay: { width: number; height: number }, card: { width: number; height: number }): Point {
  return clampCard({ x: (overlay.width - card.width) / 2, y: overlay.height * 0.42 - card.height / 2 }, overlay, card);
}

function sizeOf(el: HTMLElement | null, fallback: { width: number; height: number }) {
  const width = el?.offsetWidth || fallback.width;
  const height = el?.offsetHeight || fallback.height;
  return { width, height };
}

// The card's place: centred until dragged, kept inside the overlay, placed
// again when the window resizes.
function useDraggableCard() {
  const overlay = useRef<HTMLDivElement>(null);
  const card = useRef<HTMLDivElement>(null);
  const [dragged, setDragged] = useState<Point | null>(null);
  const [initial, setInitial] = useState<Point | null>(null);
  const drag = useRef<{ dx: number; dy: number } | null>(null);

  useLayoutEffect(() => {
    const place = () => setInitial(initialCardPosition(sizeOf(overlay.current, { width: 0, height: 0 }), sizeOf(card.current, CARD_FALLBACK)));
    place();
    window.addEventListener("resize", place);
    return () => window.removeEventListener("resize", place);
  }, []);

  const at = dragged ?? initial;
  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if ((e.target as Element).closest?.("button")) return;
    const from = at ?? { x: 0, y: 0 };
    drag.current = { dx: e.clientX - from.x, dy: e.clientY - from.y };
    e.currentTarget.setPointerCapture?.(e.pointerId);
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    if (!drag.current) return;
    const next = { x: e.clientX - drag.current.dx, y: e.clientY - drag.current.dy };
    setDragged(clampCard(next, sizeOf(overlay.current, { width: 0, height: 0 }), sizeOf(card.current, CARD_FALLBACK)));
  };
  const endDrag = () => {
    drag.current = null;
  };
  return { overlay, card, at, onPointerDown, onPointerMove, endDrag };
}

function OverlayHeader({ p }: { p: TalkOverlayProps }) {
  const realtime = p.talkMode === "realtime";
  return (
    <div className="flex items-start justify-between gap-2 px-4 py-3">
      <div>
        <div className="font-display text-lg font-bold">{`${p.productName} Talk`}</div>
        <div data-testid="talk-overlay-mode" className="text-xs text-muted-foreground">
          {(realtime ? "Realtime voice" : "Classic voice") + (p.usageLabel ? ` · ${p.usageLabel}` : "")}
        </div>
      </div>
      <div className="flex gap-2">
        <button
          type="button"
          data-testid="talk-overlay-expand"
          title="Show chat while Talk continues"
          onClick={p.onExpand}
          className="rounded-md border border-border px-3 py-1 text-sm hover:bg-primary/10"
        >
          Expand
        </button>
        <button
          type="button"
          data-testid="talk-overlay-stop"
          title="Stop Talk"
          onClick={p.onStop}
          className="rounded-md bg-red-500/20 px-3 py-1 text-sm text-red-400 hover:bg-red-500/30"
        >
          Stop
        </button>
      </div>
    </div>
  );
}

function OverlayOrb({ phase, interim }: { phase: TalkPhase; interim: string }) {
  const look = orbLook(phase, interim);
  return (
    <div className="relative flex h-36 w-36 items-center justify-center" data-testid="talk-orb" data-tone={look.tone} data-ring={look.ring}>
      <span
        className={`absolute inset-0 rounded-full bg-gradient-to-br opacity-30 ${look.gradient} ${
          look.ring === "ping" ? "motion-safe:animate-ping" : look.ring === "pulse" ? "motion-safe:animate-pulse" : ""
        }`}
      />
      <span className={`absolute inset-3 rounded-full bg-gradient-to-br opacity-50 ${look.gradient}`} />
      <span
        className={`relative flex h-24 w-24 items-center justify-center rounded-full bg-gradient-to-br text-white shadow-lg transition-transform ${look.gradient}`}
        style={{ transform: `scale(${look.coreScale})` }}
      >
        <Mic size={32} />
      </span>
    </div>
  );
}

function OverlayControls({ p }: { p: TalkOverlayProps }) {
  const realtime = p.talkMode === "realtime";
  return (
    <div className="flex flex-wrap justify-center gap-2">
      <button
        type="button"
        data-testid="talk-overlay-mute"
        aria-pressed={p.outputMuted}
        onClick={p.onToggleOutputMuted}
        className={`flex items-center gap-1 rounded-md border px-2 py-1 text-xs ${p.outputMuted ? "border-primary/60 bg-primary/15 text-primary" : "border-border"}`}
      >
        {p.outputMuted ? <VolumeX size={12} /> : <Volume2 size={12} />} {p.outputMuted ? "Unmute" : "Mute"}
      </button>
      {realtime && p.onTogglePushToTalk && (
        <button
          type="button"
          data-testid="talk-overlay-ptt"
          aria-pressed={p.pushToTalk}
          onClick={p.onTogglePushToTalk}
          className={`flex items-center gap-1 rounded-md border px-2 py-1 text-xs ${p.pushToTalk ? "border-primary/60 bg-primary/15 text-primary" : "border-border"}`}
        >
          <Hand size={12} /> PTT
        </button>
      )}
      {realtime && p.pushToTalk && p.onPttHeld && (
        <button
          type="button"
          data-testid="talk-overlay-hold"
          title="Hold to send microphone audio (or hold Space)"
          className="touch-none select-none rounded-md border border-primary/60 px-3 py-1 text-xs font-medium text-primary"
          {...holdButtonHandlers(p.onPttHeld, true)}
        >
          Hold Speak
        </button>
      )}
    </div>
  );
}

export function TalkOverlay(p: TalkOverlayProps) {
  const realtime = p.talkMode === "realtime";
  const { overlay, card, at, onPointerDown, onPointerMove, endDrag } = useDraggableCard();
  useSpaceToTalk({ enabled: realtime && p.pushToTalk, onHeld: p.onPttHeld, releaseOnBlur: false });

  const label = orbStatusLabel({ phase: p.phase, interim: p.interim, outputMuted: p.outputMuted });
  const showInterim = !!p.interim && !isLookingUp(p.interim) && p.phase !== "listening";

  return (
    <div
      ref={overlay}
      data-testid="talk-overlay"
      className="absolute inset-0 z-20 flex flex-col bg-background/70 backdrop-blur-md"
    >
      <OverlayHeader p={p} />

      <div
        ref={card}
        data-testid="talk-orb-card"
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={endDrag}
        onPointerCancel={endDrag}
        className="absolute flex w-[280px] cursor-grab touch-none select-none flex-col items-center gap-3 rounded-2xl border border-border bg-card/80 p-5 shadow-xl"
        style={at ? { left: at.x, top: at.y } : { visibility: "hidden" }}
      >
        <OverlayOrb phase={p.phase} interim={p.interim} />
        <div data-testid="talk-orb-label" className="text-center text-sm font-medium">
          {label}
        </div>
        {showInterim && <div className="line-clamp-2 text-center text-xs text-muted-foreground">{p.interim}</div>}
        {p.error && <div className="line-clamp-2 text-center text-xs text-red-400">{p.error}</div>}
        <div className="text-[11px] text-muted-foreground">Drag to move</div>
        <OverlayControls p={p} />
      </div>
    </div>
  );
}
