// The floating talk window: the talk's state as the main window last sent
// it, and the buttons that steer the talk there. Nothing runs here but the
// view: the talk, its microphone and its playback stay in the main window.
import { useEffect, useState, type PointerEvent as ReactPointerEvent } from "react";
import { Maximize2, Mic, Square } from "lucide-react";
import {
  announceTalkOrbReady,
  dragOrbWindow,
  onTalkOrbState,
  ORB_START_STATE,
  sendTalkOrbCommand,
  type TalkOrbCommand,
  type TalkOrbState,
} from "./orb";
import { orbLook, orbStatusLabel } from "./talkText";

const WINDOW_CLASS = "talk-orb-window";

const send = (command: TalkOrbCommand) => void sendTalkOrbCommand(command);
const hold = (held: boolean) => send({ type: "pttHeld", held });

function isSpace(e: KeyboardEvent): boolean {
  return e.code === "Space" || e.key === " ";
}

// The window is see-through around the card.
function useSeeThroughWindow() {
  useEffect(() => {
    const roots = [document.documentElement, document.body];
    for (const el of roots) el.classList.add(WINDOW_CLASS);
    return () => {
      for (const el of roots) el.classList.remove(WINDOW_CLASS);
    };
  }, []);
}

// The talk's state as the main window sends it; the main window is told
// once this view listens.
function useOrbState(): TalkOrbState {
  const [state, setState] = useState<TalkOrbState>(ORB_START_STATE);
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    onTalkOrbState(setState).then(
      (unsubscribe) => {
        if (gone) return unsubscribe();
        off = unsubscribe;
        void announceTalkOrbReady();
      },
      (err) => console.warn("Talk orb state unavailable:", err),
    );
    return () => {
      gone = true;
      off?.();
    };
  }, []);
  return state;
}

// Space is the talk key while push-to-talk is on; letting go of
// push-to-talk, or closing the view, releases it.
function useSpaceHold(pushToTalk: boolean) {
  useEffect(() => {
    if (!pushToTalk) return;
    const down = (e: KeyboardEvent) => {
      if (!isSpace(e)) return;
      e.preventDefault();
      if (!e.repeat) hold(true);
    };
    const up = (e: KeyboardEvent) => {
      if (!isSpace(e)) return;
      e.preventDefault();
      hold(false);
    };
    window.addEventListener("keydown", down);
    window.addEventListener("keyup", up);
    return () => {
      window.removeEventListener("keydown", down);
      window.removeEventListener("keyup", up);
      hold(false);
    };
  }, [pushToTalk]);
}

const control =
  "rounded-full border px-3 py-1.5 text-xs font-medium transition-colors select-none " +
  "border-white/15 bg-white/5 text-white/85 hover:bg-white/10 data-[on=true]:border-white/40 data-[on=true]:bg-white/20";

function OrbHeader({ state }: { state: TalkOrbState }) {
  return (
    <div className="flex items-start justify-between gap-2">
      <div className="min-w-0">
        <div className="truncate text-sm font-semibold">{`${state.productName} Talk`}</div>
        <div className="text-xs text-white/60" data-testid="talk-orb-mode">
          {state.talkMode === "realtime" ? "Realtime" : "Classic"}
          {state.usageLabel ? ` · ${state.usageLabel}` : ""}
        </div>
      </div>
      <div className="flex shrink-0 gap-1.5">
        <button type="button" className={control} title="Restore main window" onClick={() => send({ type: "expand" })}>
          <Maximize2 className="mr-1 inline h-3 w-3" aria-hidden />
          Expand
        </button>
        <button
          type="button"
          className={`${control} border-red-400/40 text-red-200 hover:bg-red-500/20`}
          title="Stop Talk"
          onClick={() => send({ type: "stop" })}
        >
          <Square className="mr-1 inline h-3 w-3" aria-hidden />
          Stop
        </button>
      </div>
    </div>
  );
}

function OrbCore({ state }: { state: TalkOrbState }) {
  const look = orbLook(state.phase, state.interim);
  const label = orbStatusLabel({ phase: state.phase, interim: state.interim, outputMuted: state.outputMuted });
  const ringMotion = look.ring === "ping" ? "animate-ping" : look.ring === "pulse" ? "animate-pulse" : "";
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-3">
      <div className="relative flex h-36 w-36 items-center justify-center" data-tone={look.tone} data-ring={look.ring}>
        <div className={`absolute inset-0 rounded-full bg-gradient-to-br opacity-30 ${look.gradient} ${ringMotion}`} />
        <div
          className={`relative flex h-24 w-24 items-center justify-center rounded-full bg-gradient-to-br shadow-lg transition-transform ${look.gradient}`}
          style={{ transform: `scale(${look.coreScale})` }}
        >
          <Mic className="h-9 w-9 text-white" aria-hidden />
        </div>
      </div>
      <div className="text-center text-sm font-medium" data-testid="talk-orb-label">
        {label}
      </div>
      {state.error && (
        <div className="line-clamp-2 text-center text-xs text-red-300" data-testid="talk-orb-error">
          {state.error}
        </div>
      )}
      <div className="text-[11px] text-white/40">Drag anywhere to move</div>
    </div>
  );
}

function OrbControls({ state }: { state: TalkOrbState }) {
  const realtime = state.talkMode === "realtime";
  return (
    <div className="flex justify-center gap-2">
      <button
        type="button"
        className={control}
        data-on={state.outputMuted}
        aria-pressed={state.outputMuted}
        onClick={() => send({ type: "toggleMute" })}
      >
        {state.outputMuted ? "Unmute" : "Mute"}
      </button>
      {realtime && (
        <button
          type="button"
          className={control}
          data-on={state.pushToTalk}
          aria-pressed={state.pushToTalk}
          onClick={() => send({ type: "togglePtt" })}
        >
          PTT
        </button>
      )}
      {realtime && state.pushToTalk && (
        <button
          type="button"
          className={control}
          onPointerDown={(e) => {
            e.currentTarget.setPointerCapture?.(e.pointerId);
            hold(true);
          }}
          onPointerUp={() => hold(false)}
          onPointerCancel={() => hold(false)}
          onContextMenu={(e) => e.preventDefault()}
        >
          Hold Speak
        </button>
      )}
    </div>
  );
}

export function TalkOrbView() {
  useSeeThroughWindow();
  const state = useOrbState();
  useSpaceHold(state.pushToTalk);

  const onCardPress = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button > 0 || (e.target as Element).closest("button")) return;
    dragOrbWindow();
  };

  return (
    <div className="h-full w-full p-3" data-testid="talk-orb-view" data-phase={state.phase}>
      <div
        className="flex h-full w-full cursor-grab flex-col rounded-[28px] border border-white/10 bg-slate-950/80 p-4 text-white shadow-2xl backdrop-blur-xl"
        onPointerDown={onCardPress}
        data-testid="talk-orb-card"
      >
        <OrbHeader state={state} />
        <OrbCore state={state} />
        <OrbControls state={state} />
      </div>
    </div>
  );
}
