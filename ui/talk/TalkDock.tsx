// The bar under the messages that starts and stops a talk and shows how it
// goes; the agentic onboarding view uses it too, with its own classic Talk.
import { BookOpen, ChevronDown, ChevronUp, ClipboardList, Hand, Mic, Square, Volume2, VolumeX } from "lucide-react";
import { useState, type ReactNode } from "react";
import { useLayoutStore } from "../shared/layoutStore";
import { holdButtonHandlers, useSpaceToTalk } from "./pushToTalkKey";
import type { TalkPhase } from "./talkState";
import { talkStatus, type TalkMode } from "./talkText";

export interface TalkDockProps {
  active: boolean;
  phase: TalkPhase;
  interim: string;
  error: string | null;
  supported: boolean;
  gender: string;
  onToggle: () => void;
  onGenderChange: (gender: string) => void;
  readMode?: boolean;
  readSpeaking?: boolean;
  onToggleReadMode?: () => void;
  onStopRead?: () => void;
  planningMode?: boolean;
  onTogglePlanningMode?: () => void;
  talkMode?: TalkMode;
  fallbackNotice?: string | null;
  outputMuted?: boolean;
  onToggleOutputMuted?: () => void;
  pushToTalk?: boolean;
  onTogglePushToTalk?: () => void;
  onPttHeld?: (held: boolean) => void;
  usageLabel?: string | null;
  // A line that stays a while after a talk ended (why it ended).
  endedText?: string | null;
}

const lookingUp = (interim: string) => interim.toLowerCase().includes("looking up");

function Tool({
  title,
  on = false,
  disabled = false,
  onClick,
  testId,
  children,
}: {
  title: string;
  on?: boolean;
  disabled?: boolean;
  onClick: () => void;
  testId: string;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      title={title}
      aria-pressed={on}
      disabled={disabled}
      onClick={onClick}
      data-testid={testId}
      className={`flex items-center gap-1 rounded-md border px-2 py-1 text-xs disabled:cursor-not-allowed disabled:opacity-50 ${
        on ? "border-primary/60 bg-primary/15 text-primary" : "border-border hover:bg-primary/10"
      }`}
    >
      {children}
    </button>
  );
}

function TalkButton({ p, under }: { p: TalkDockProps; under: string }) {
  const label = p.phase === "loading" ? "Connecting" : p.active ? "Stop" : "Talk";
  return (
    <button
      type="button"
      data-testid="talk-button"
      title={p.active ? "Stop Talk" : "Start Talk"}
      disabled={!p.supported || p.phase === "loading"}
      onClick={p.onToggle}
      className={`flex items-center gap-2 rounded-lg px-3 py-1.5 text-left disabled:cursor-not-allowed disabled:opacity-50 ${
        p.active ? "bg-red-500/15 text-red-400" : "bg-primary text-primary-foreground"
      }`}
    >
      <span className="relative flex h-4 w-4 items-center justify-center">
        {p.active && p.phase === "listening" && (
          <span data-testid="talk-pulse" className="absolute inset-0 motion-safe:animate-ping rounded-full bg-current opacity-40" />
        )}
        {p.active ? <Square size={14} /> : <Mic size={14} />}
      </span>
      <span className="leading-tight">
        <span className="block text-sm font-medium">{label}</span>
        {/* Faded on the solid button only: on the red tint of a running
            Talk a faded line falls below 4.5:1. */}
        <span data-testid="talk-status" className={`block text-[11px] ${p.active ? "" : "opacity-80"}`}>
          {under}
        </span>
      </span>
    </button>
  );
}

function FoldButton({ folded, onToggle }: { folded: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      data-testid="talk-dock-fold"
      aria-expanded={!folded}
      title={folded ? "Show talk tools" : "Hide talk tools"}
      aria-label={folded ? "Show talk tools" : "Hide talk tools"}
      onClick={onToggle}
      className="ml-auto rounded-md border border-border p-1 hover:bg-primary/10"
    >
      {folded ? <ChevronUp size={14} /> : <ChevronDown size={14} />}
    </button>
  );
}

// The mode toggles a caller wires up: plan, read, stop reading, mute, PTT.
function DockTools({ p, folded }: { p: TalkDockProps; folded: boolean }) {
  const muted = p.outputMuted ?? false;
  const ptt = p.pushToTalk ?? false;
  return (
    <div className={`${folded ? "hidden" : "flex"} flex-wrap items-center gap-1`}>
      {p.onTogglePlanningMode && (
        <Tool
          testId="talk-tool-plan"
          title={p.planningMode ? "Turn off Plan mode" : "Plan mode"}
          on={!!p.planningMode}
          onClick={p.onTogglePlanningMode}
        >
          <ClipboardList size={12} /> Plan
        </Tool>
      )}
      {p.onToggleReadMode && (
        <Tool
          testId="talk-tool-read"
          title={p.readMode ? "Turn off Read mode" : "Read replies aloud"}
          on={!!p.readMode}
          onClick={p.onToggleReadMode}
        >
          <BookOpen size={12} /> Read
        </Tool>
      )}
      {p.readSpeaking && p.onStopRead && (
        <Tool testId="talk-tool-stop-read" title="Stop reading" onClick={p.onStopRead}>
          <Square size={12} /> Stop
        </Tool>
      )}
      {p.onToggleOutputMuted && (
        <Tool
          testId="talk-tool-mute"
          title={muted ? "Unmute" : "Mute"}
          on={muted}
          disabled={!p.active}
          onClick={p.onToggleOutputMuted}
        >
          {muted ? <VolumeX size={12} /> : <Volume2 size={12} />} {muted ? "Unmute" : "Mute"}
        </Tool>
      )}
      {p.onTogglePushToTalk && (
        <Tool
          testId="talk-tool-ptt"
          title={ptt ? "Hands-free again" : "Push-to-talk"}
          on={ptt}
          onClick={p.onTogglePushToTalk}
        >
          <Hand size={12} /> PTT
        </Tool>
      )}
    </div>
  );
}

function VoicePicker({ gender, folded, onChange }: { gender: string; folded: boolean; onChange: (gender: string) => void }) {
  return (
    <div role="group" aria-label="Reply voice" className={`${folded ? "hidden" : "flex"} items-center gap-1 text-xs`}>
      <span className="text-muted-foreground">Reply voice</span>
      {(["female", "male"] as const).map((g) => (
        <button
          key={g}
          type="button"
          title={`${g} voice`}
          aria-pressed={gender === g}
          data-testid={`talk-voice-${g}`}
          onClick={() => onChange(g)}
          className={`rounded-md px-1.5 py-0.5 ${gender === g ? "bg-primary/20 text-primary" : "hover:bg-primary/10"}`}
        >
          {g === "female" ? "♀" : "♂"}
        </button>
      ))}
    </div>
  );
}

// A realtime talk's session estimate and, in push-to-talk, its hold button.
function RealtimeExtras({ p }: { p: TalkDockProps }) {
  const ptt = p.pushToTalk ?? false;
  return (
    <>
      {p.usageLabel && (
        <span data-testid="talk-usage" title="Session estimate" className="text-xs text-muted-foreground">
          {p.usageLabel}
        </span>
      )}
      {ptt && p.onPttHeld && (
        <button
          type="button"
          data-testid="talk-hold"
          title="Hold to send mic (or Space)"
          className="ml-auto touch-none select-none rounded-lg border border-primary/60 px-3 py-1.5 text-xs font-medium text-primary"
          {...holdButtonHandlers(p.onPttHeld)}
        >
          Hold Speak
        </button>
      )}
    </>
  );
}

export function TalkDock(p: TalkDockProps) {
  const talkMode = p.talkMode ?? "classic";
  const muted = p.outputMuted ?? false;
  const status = talkStatus({
    active: p.active,
    phase: p.phase,
    interim: p.interim,
    outputMuted: muted,
    talkMode,
    readSpeaking: p.readSpeaking,
    readMode: p.readMode,
    planningMode: p.planningMode,
    error: p.error,
  });
  const realtimeTalk = p.active && talkMode === "realtime";
  const ptt = p.pushToTalk ?? false;
  useSpaceToTalk({ enabled: p.active && ptt, onHeld: p.onPttHeld, releaseOnBlur: true });
  // A narrow window keeps the chat's room: the tools fold behind one button.
  const narrow = useLayoutStore((s) => s.layoutMode === "narrow");
  const [unfolded, setUnfolded] = useState(false);
  const folded = narrow && !unfolded;
  const under = p.active && lookingUp(p.interim) ? "Looking up…" : status;

  return (
    <div data-testid="talk-dock" data-talk-mode={talkMode} data-folded={folded} className="rounded-xl border border-border bg-card/60 px-3 py-2">
      <div className="flex flex-wrap items-center gap-2">
        <TalkButton p={p} under={under} />
        {narrow && <FoldButton folded={folded} onToggle={() => setUnfolded((v) => !v)} />}
        <DockTools p={p} folded={folded} />
        <VoicePicker gender={p.gender} folded={folded} onChange={p.onGenderChange} />
        {realtimeTalk && <RealtimeExtras p={p} />}
      </div>

      <div className="mt-1 space-y-0.5 text-xs">
        {p.active && p.interim && (
          <div data-testid="talk-interim" className="italic text-muted-foreground">
            {lookingUp(p.interim) ? "Searching knowledge…" : p.interim}
          </div>
        )}
        {!p.active && p.endedText && (
          <div data-testid="talk-ended" className="text-muted-foreground">
            {p.endedText}
          </div>
        )}
        {p.fallbackNotice && (
          <div data-testid="talk-fallback" className="text-amber-400">
            {p.fallbackNotice}
          </div>
        )}
        {p.error && (
          <div data-testid="talk-error" className="text-red-400">
            {p.error}
          </div>
        )}
        {!p.supported && <div className="text-muted-foreground">Microphone needed for Talk. Read still works.</div>}
      </div>
    </div>
  );
}
