// The talk part of the chat view: which kind of Talk runs (realtime, or
// classic when realtime is not available or failed), starting and stopping
// it, and which of the dock, the overlay and the banners shows. The
// controllers themselves live in useTalkControllers.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore, type MutableRefObject, type ReactNode } from "react";
import { ClassicTalk, talkOrbState, useTalkOrbLifecycle, RealtimeTalkController, TalkDock, TalkOverlay, type TalkState, type TalkMode } from "../talk";
import { stopReadAloud } from "./readAloud";
import { useTurnStore } from "./turnStore";
import { useSettingsStore } from "../settings";
import { useLayoutStore } from "../shared/layoutStore";
import { FALLBACK_PREFIX, START_DELAY_MS, useLater, useTalkControllers, useTalkLifetime, useTalkSettings, type Later } from "./useTalkControllers";

export const NO_PROJECT_REASON = "Select or create a project before using Talk mode.";
// How long the reason a talk ended (silence, length) stays under the dock.
export const ENDED_TEXT_MS = 10_000;

export type TalkView = "dock" | "expanded" | "orb" | "overlay";

export function talkViewFor(active: boolean, chatExpanded: boolean, orbOpen: boolean): TalkView {
  if (!active) return "dock";
  if (chatExpanded) return "expanded";
  if (orbOpen) return "orb";
  return "overlay";
}

export function useTalkState<S extends TalkState>(controller: { getState(): S; subscribe(l: () => void): () => void }): S {
  return useSyncExternalStore(controller.subscribe, controller.getState, controller.getState);
}

export interface TalkSection {
  view: TalkView;
  active: boolean;
  phase: TalkState["phase"];
  toggleTalk: () => void;
  // Under the messages (nothing while the orb window holds the talk).
  dock: ReactNode;
  // Above the composer while the chat shows beside a running talk.
  banner: ReactNode;
  // Over the whole chat view.
  overlay: ReactNode;
}

function Banner({ text, children }: { text: string; children: ReactNode }) {
  return (
    <div data-testid="talk-banner" className="flex flex-wrap items-center justify-between gap-2 rounded-md bg-primary/10 px-3 py-1.5 text-xs text-primary">
      <span>{text}</span>
      <span className="flex gap-2">{children}</span>
    </div>
  );
}

const bannerButton = "rounded-md border border-primary/40 px-2 py-0.5 hover:bg-primary/15";

export function useTalkSection(conversationId: string, feedStatus: string | null): TalkSection {
  const settings = useTalkSettings(conversationId);
  const { realtimeTalk, openaiKey, agentic, projectId, session, messages } = settings;
  const [realtimeFailed, setRealtimeFailed] = useState(false);
  const [fallbackNotice, setFallbackNotice] = useState<string | null>(null);
  const [chatExpanded, setChatExpanded] = useState(false);

  const realtimeAvailable = realtimeTalk && openaiKey.trim() !== "" && (agentic || !!projectId);
  const talkMode: TalkMode = realtimeAvailable && !realtimeFailed ? "realtime" : "classic";
  const listenBlockedReason = agentic || projectId ? null : NO_PROJECT_REASON;
  const productName = session?.branding?.productName?.trim() || "Quenza";

  // The latest values for the controllers' callbacks.
  const latest = useRef({ conversationId, messages });
  latest.current = { conversationId, messages };
  const { gone, timers, later } = useLater();

  // What both controllers take from the settings, given at construction and
  // again on every change.
  const listenOptions = { gender: settings.gender, canListen: !listenBlockedReason, listenBlockedReason };
  const { realtimeVoice, idleSecs, maxMins, defaultPtt } = settings;
  const { classic, realtime } = useTalkControllers({
    listenOptions,
    preloadLocalModel: openaiKey.trim() === "",
    realtimeOptions: { ...listenOptions, projectId, enabled: realtimeAvailable, realtimeVoice, idleSecs, maxMins, defaultPtt },
    latest,
    later,
    onRealtimeFailed: (message) => {
      setRealtimeFailed(true);
      setFallbackNotice(FALLBACK_PREFIX + message);
    },
  });

  // A corrected key or a changed setting gets realtime another try.
  useEffect(() => {
    setRealtimeFailed(false);
    setFallbackNotice(null);
  }, [openaiKey, realtimeTalk]);

  const talk = useCurrentTalk(talkMode, classic, realtime);
  useTalkLifetime({ conversationId, classic, realtime, gone, timers });
  usePendingTalkStart(talk.currentRef, later, talk.toggleTalk);
  const endedText = useEndedText(talk.state, later);
  useTalkFlags(talk.state.active, setChatExpanded);

  const orb = useSectionOrb({ talk, feedStatus, productName, chatExpanded, setChatExpanded });
  const view = talkViewFor(talk.state.active, chatExpanded, orb.orbOpen);
  const shown: Shown = { talk, talkMode, feedStatus, productName, orb };
  return {
    view,
    active: talk.state.active,
    phase: talk.state.phase,
    toggleTalk: talk.toggleTalk,
    dock: view === "orb" ? null : dockElement(shown, { settings, fallbackNotice, endedText }),
    banner: bannerElement(view, orb, talk.toggleTalk),
    overlay: view === "overlay" ? overlayElement(shown) : null,
  };
}

// The talk that runs now (realtime or classic), its state, and Talk's one
// start/stop switch.
function useCurrentTalk(talkMode: TalkMode, classic: ClassicTalk, realtime: RealtimeTalkController) {
  const classicState = useTalkState(classic);
  const realtimeState = useTalkState(realtime);
  const current = talkMode === "realtime" ? realtime : classic;
  const state: TalkState = talkMode === "realtime" ? realtimeState : classicState;
  const currentRef = useRef<ClassicTalk | RealtimeTalkController>(current);
  currentRef.current = current;

  const toggleTalk = useCallback(() => {
    const c = currentRef.current;
    if (c.getState().active) c.stop();
    else void c.start();
  }, []);
  const realtimeMode = talkMode === "realtime";
  return {
    current,
    currentRef,
    state,
    realtimeState,
    realtimeMode,
    toggleTalk,
    pushToTalk: realtimeMode ? realtimeState.pushToTalk : false,
    usageLabel: realtimeMode ? realtimeState.usageLabel : null,
    toggleMute: () => current.setOutputMuted(!state.outputMuted),
    togglePtt: () => realtime.setPushToTalk(!realtimeState.pushToTalk),
    setPttHeld: (held: boolean) => realtime.setPttHeld(held),
  };
}

type CurrentTalk = ReturnType<typeof useCurrentTalk>;

// The welcome view's request to start a talk here.
function usePendingTalkStart(currentRef: MutableRefObject<ClassicTalk | RealtimeTalkController>, later: Later, toggleTalk: () => void): void {
  const pendingStart = useLayoutStore((s) => s.pendingStartTalk);
  useEffect(() => {
    if (!pendingStart) return;
    useLayoutStore.getState().clearPendingStartTalk();
    if (!currentRef.current.getState().active) later(toggleTalk, START_DELAY_MS);
  }, [pendingStart, later, toggleTalk]);
}

// Why a talk ended stays under the dock for a while.
function useEndedText(state: TalkState, later: Later): string | null {
  const [endedText, setEndedText] = useState<string | null>(null);
  const wasActive = useRef(false);
  useEffect(() => {
    if (wasActive.current && !state.active && state.interim) {
      setEndedText(state.interim);
      later(() => setEndedText(null), ENDED_TEXT_MS);
    }
    if (state.active) setEndedText(null);
    wasActive.current = state.active;
  }, [state.active, state.interim, later]);
  return endedText;
}

function useTalkFlags(active: boolean, setChatExpanded: (expanded: boolean) => void): void {
  useEffect(() => {
    if (!active) setChatExpanded(false);
  }, [active]);

  // The chat turn narrates feed steps, and skips reading its answer aloud,
  // while a talk runs.
  useEffect(() => {
    useTurnStore.getState().setTalkActive(active);
  }, [active]);
  useEffect(() => () => useTurnStore.getState().setTalkActive(false), []);
}

interface SectionOrb {
  talk: CurrentTalk;
  feedStatus: string | null;
  productName: string;
  chatExpanded: boolean;
  setChatExpanded: (expanded: boolean) => void;
}

function useSectionOrb({ talk, feedStatus, productName, chatExpanded, setChatExpanded }: SectionOrb) {
  const { state, realtimeState, current } = talk;
  return useTalkOrbLifecycle({
    active: state.active,
    phase: state.phase,
    chatExpanded,
    state: talkOrbState({
      phase: state.phase,
      interim: state.interim,
      feedStatus,
      error: state.error,
      productName,
      talkMode: talk.realtimeMode ? "realtime" : "classic",
      outputMuted: state.outputMuted,
      pushToTalk: realtimeState.pushToTalk,
      usageLabel: realtimeState.usageLabel,
    }),
    actions: { stop: () => current.stop(), toggleMute: talk.toggleMute, togglePtt: talk.togglePtt, setPttHeld: talk.setPttHeld },
    setChatExpanded,
  });
}

type Orb = ReturnType<typeof useSectionOrb>;

// What the dock and the overlay both show.
interface Shown {
  talk: CurrentTalk;
  talkMode: TalkMode;
  feedStatus: string | null;
  productName: string;
  orb: Orb;
}

interface DockExtras {
  settings: ReturnType<typeof useTalkSettings>;
  fallbackNotice: string | null;
  endedText: string | null;
}

function dockElement({ talk, talkMode, feedStatus }: Shown, { settings, fallbackNotice, endedText }: DockExtras): ReactNode {
  const { state, realtimeMode } = talk;
  const { readMode, planningMode, session } = settings;
  const store = useSettingsStore.getState();
  return (
    <TalkDock
      active={state.active}
      phase={state.phase}
      interim={feedStatus || state.interim}
      error={state.error}
      supported={state.supported}
      gender={settings.gender}
      onToggle={talk.toggleTalk}
      onGenderChange={(g) => void store.setVoiceGender(g)}
      readMode={readMode}
      readSpeaking={settings.readSpeaking}
      onToggleReadMode={() => void useSettingsStore.getState().setReadMode(!readMode)}
      onStopRead={stopReadAloud}
      planningMode={planningMode}
      onTogglePlanningMode={session ? () => void useSettingsStore.getState().setPlanningMode(!planningMode) : undefined}
      talkMode={talkMode}
      fallbackNotice={fallbackNotice}
      outputMuted={state.outputMuted}
      onToggleOutputMuted={talk.toggleMute}
      pushToTalk={talk.pushToTalk}
      onTogglePushToTalk={realtimeMode ? talk.togglePtt : undefined}
      onPttHeld={realtimeMode ? talk.setPttHeld : undefined}
      usageLabel={talk.usageLabel}
      endedText={endedText}
    />
  );
}

function bannerElement(view: TalkView, orb: Orb, toggleTalk: () => void): ReactNode {
  if (view === "expanded") {
    return (
      <Banner text="Talk is still on — chat is expanded for reference.">
        <button type="button" data-testid="talk-back-to-orb" className={bannerButton} onClick={orb.backToOrb}>
          Back to orb
        </button>
      </Banner>
    );
  }
  if (view !== "orb") return null;
  return (
    <Banner text="Talk is in the floating orb — use that window to speak, mute, or stop.">
      <button type="button" data-testid="talk-expand-chat" className={bannerButton} onClick={orb.expandChat}>
        Expand chat
      </button>
      <button type="button" data-testid="talk-banner-stop" className={bannerButton} onClick={toggleTalk}>
        Stop
      </button>
    </Banner>
  );
}

function overlayElement({ talk, talkMode, feedStatus, productName, orb }: Shown): ReactNode {
  const { state, realtimeMode } = talk;
  return (
    <TalkOverlay
      productName={productName}
      phase={state.phase}
      interim={feedStatus || state.interim}
      error={state.error}
      talkMode={talkMode}
      outputMuted={state.outputMuted}
      pushToTalk={talk.pushToTalk}
      usageLabel={talk.usageLabel}
      onExpand={orb.expandChat}
      onStop={talk.toggleTalk}
      onToggleOutputMuted={talk.toggleMute}
      onTogglePushToTalk={realtimeMode ? talk.togglePtt : undefined}
      onPttHeld={realtimeMode ? talk.setPttHeld : undefined}
    />
  );
}
