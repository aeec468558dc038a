// The talk part of the chat view: which kind of Talk runs (realtime, or
// classic when realtime is not available or failed), starting and stopping
// it, saving a realtime talk's transcripts as messages, and which of the
// dock, the overlay and the banners shows.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { useOrgSessionStore } from "../shared/orgSession";
import { ClassicTalk, talkOrbState, useTalkOrbLifecycle, RealtimeTalkController, stopAllSpeech, TalkDock, TalkOverlay, type RealtimeContextTurn, type TalkState, type TalkMode } from "../talk";
import { chatCommands } from "./commands";
import { useConversationStore } from "../shared/conversationStore";
import type { Message } from "../shared/message";
import { stopReadAloud, useReadAloudStore } from "./readAloud";
import { errorText, nextMessageTime, sendChatTurn } from "./sendChatTurn";
import { autoTitle } from "./titles";
import { useTurnStore } from "./turnStore";
import { useProjectStore } from "../shared/projectStore";
import { providerFromErrorText, recordProviderHealth, useSettingsStore } from "../settings";
import { useLayoutStore } from "../shared/layoutStore";
import { newId } from "../util/ids";
import { cutCodePoints } from "../util/text";

export const FALLBACK_PREFIX = "Realtime unavailable — switched to classic Talk. ";
export const NO_PROJECT_REASON = "Select or create a project before using Talk mode.";
export const START_DELAY_MS = 80;
// How long the reason a talk ended (silence, length) stays under the dock.
export const ENDED_TEXT_MS = 10_000;
const CONTEXT_TURNS = 8;
const CONTEXT_TURN_CHARS = 600;

// What a realtime talk is told of the conversation so far.
export function getContextTurns(messages: readonly Message[]): RealtimeContextTurn[] {
  return messages
    .filter((m) => (m.role === "user" || m.role === "assistant") && m.content.trim() !== "")
    .slice(-CONTEXT_TURNS)
    .map((m) => ({ role: m.role as "user" | "assistant", text: cutCodePoints(m.content.trim(), CONTEXT_TURN_CHARS) }));
}

export type TalkView = "dock" | "expanded" | "orb" | "overlay";

export function talkViewFor(active: boolean, chatExpanded: boolean, orbOpen: boolean): TalkView {
  if (!active) return "dock";
  if (chatExpanded) return "expanded";
  if (orbOpen) return "orb";
  return "overlay";
}

const NO_MESSAGES: Message[] = [];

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
  const realtimeTalk = useSettingsStore((s) => s.realtimeTalk);
  const openaiKey = useSettingsStore((s) => s.openaiApiKey);
  const agentic = useSettingsStore((s) => s.agenticMode);
  const gender = useSettingsStore((s) => s.voiceGender);
  const realtimeVoice = useSettingsStore((s) => s.realtimeVoice);
  const idleSecs = useSettingsStore((s) => s.talkIdleSecs);
  const maxMins = useSettingsStore((s) => s.talkMaxMins);
  const defaultPtt = useSettingsStore((s) => s.talkDefaultPtt);
  const readMode = useSettingsStore((s) => s.readMode);
  const planningMode = useSettingsStore((s) => s.planningMode);
  const readSpeaking = useReadAloudStore((s) => s.speaking);
  const projectId = useProjectStore((s) => s.activeProjectId);
  const session = useOrgSessionStore((s) => s.session);
  const pendingStart = useLayoutStore((s) => s.pendingStartTalk);
  const messages = useConversationStore((s) => s.messages[conversationId] ?? NO_MESSAGES);

  const [realtimeFailed, setRealtimeFailed] = useState(false);
  const [fallbackNotice, setFallbackNotice] = useState<string | null>(null);
  const [chatExpanded, setChatExpanded] = useState(false);
  const [endedText, setEndedText] = useState<string | null>(null);

  const realtimeAvailable = realtimeTalk && openaiKey.trim() !== "" && (agentic || !!projectId);
  const talkMode: TalkMode = realtimeAvailable && !realtimeFailed ? "realtime" : "classic";
  const listenBlockedReason = agentic || projectId ? null : NO_PROJECT_REASON;
  const productName = session?.branding?.productName?.trim() || "Quenza";

  // The latest values for the controllers' callbacks.
  const latest = useRef({ conversationId, messages });
  latest.current = { conversationId, messages };
  const gone = useRef(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const later = useCallback((fn: () => void, ms: number) => {
    const t = setTimeout(() => {
      timers.current.delete(t);
      if (!gone.current) fn();
    }, ms);
    timers.current.add(t);
  }, []);

  // Saves keep the order in which the transcripts arrived.
  const saving = useRef<Promise<void>>(Promise.resolve());
  const saveRealtimeTranscript = useCallback((role: "user" | "assistant", text: string) => {
    const target = latest.current.conversationId;
    const message: Message = { id: newId(), conversationId: target, role, content: text, createdAt: nextMessageTime(target) };
    useConversationStore.getState().addMessage(message);
    saving.current = saving.current.then(async () => {
      try {
        await chatCommands.saveMessage(message);
      } catch (err) {
        console.error("Failed to save realtime transcript:", err);
        return;
      }
      if (role === "user") await autoTitle(target, text);
    });
  }, []);

  // What both controllers take from the settings, given at construction and
  // again on every change.
  const listenOptions = { gender, canListen: !listenBlockedReason, listenBlockedReason };
  const preloadLocalModel = openaiKey.trim() === "";
  const realtimeOptions = {
    ...listenOptions,
    projectId,
    enabled: realtimeAvailable,
    realtimeVoice,
    idleSecs,
    maxMins,
    defaultPtt,
  };

  const controllers = useMemo(() => {
    const classic = new ClassicTalk({
      ...listenOptions,
      preloadLocalModel,
      onUserUtterance: (text) =>
        sendChatTurn(text, { fromVoice: true }).catch((err) => `Sorry, ${errorText(err)}`),
    });
    const realtime = new RealtimeTalkController({
      ...realtimeOptions,
      onFinalTranscript: saveRealtimeTranscript,
      onFatalError: (message) => fallBack.current(message),
      getContextTurns: () => getContextTurns(latest.current.messages),
    });
    return { classic, realtime };
    // Made once per chat view; later changes go through setOptions below.
  }, []);
  const { classic, realtime } = controllers;

  const fallBack = useRef((message: string) => {
    setRealtimeFailed(true);
    setFallbackNotice(FALLBACK_PREFIX + message);
    recordProviderHealth(providerFromErrorText(message), message);
    later(() => {
      if (!classic.getState().active) void classic.start();
    }, START_DELAY_MS);
  });

  useEffect(() => {
    classic.setOptions({ ...listenOptions, preloadLocalModel });
    realtime.setOptions(realtimeOptions);
    // The objects are made anew each render; these are what they hold.
  }, [classic, realtime, gender, listenBlockedReason, preloadLocalModel, projectId, realtimeAvailable, realtimeVoice, idleSecs, maxMins, defaultPtt]);

  // A corrected key or a changed setting gets realtime another try.
  useEffect(() => {
    setRealtimeFailed(false);
    setFallbackNotice(null);
  }, [openaiKey, realtimeTalk]);

  const classicState = useTalkState(classic);
  const realtimeState = useTalkState(realtime);
  const current = talkMode === "realtime" ? realtime : classic;
  const state: TalkState = talkMode === "realtime" ? realtimeState : classicState;
  const currentRef = useRef(current);
  currentRef.current = current;

  const toggleTalk = useCallback(() => {
    const c = currentRef.current;
    if (c.getState().active) c.stop();
    else void c.start();
  }, []);

  // A talk ends with its conversation, and with the chat view.
  useEffect(() => {
    return () => {
      classic.stop();
      realtime.stop();
      stopAllSpeech();
    };
  }, [conversationId, classic, realtime]);
  useEffect(() => {
    gone.current = false;
    const pending = timers.current;
    return () => {
      gone.current = true;
      for (const t of pending) clearTimeout(t);
      pending.clear();
      classic.dispose();
      realtime.dispose();
    };
  }, [classic, realtime]);

  // The welcome view's request to start a talk here.
  useEffect(() => {
    if (!pendingStart) return;
    useLayoutStore.getState().clearPendingStartTalk();
    if (!currentRef.current.getState().active) later(toggleTalk, START_DELAY_MS);
  }, [pendingStart, later, toggleTalk]);

  // Why a talk ended stays under the dock for a while.
  const wasActive = useRef(false);
  useEffect(() => {
    if (wasActive.current && !state.active && state.interim) {
      setEndedText(state.interim);
      later(() => setEndedText(null), ENDED_TEXT_MS);
    }
    if (state.active) setEndedText(null);
    wasActive.current = state.active;
  }, [state.active, state.interim, later]);

  useEffect(() => {
    if (!state.active) setChatExpanded(false);
  }, [state.active]);

  // The chat turn narrates feed steps, and skips reading its answer aloud,
  // while a talk runs.
  useEffect(() => {
    useTurnStore.getState().setTalkActive(state.active);
  }, [state.active]);
  useEffect(() => () => useTurnStore.getState().setTalkActive(false), []);

  const interim = feedStatus || state.interim;
  const pushToTalk = talkMode === "realtime" ? realtimeState.pushToTalk : false;
  const usageLabel = talkMode === "realtime" ? realtimeState.usageLabel : null;
  const toggleMute = () => current.setOutputMuted(!state.outputMuted);
  const togglePtt = () => realtime.setPushToTalk(!realtimeState.pushToTalk);
  const setPttHeld = (held: boolean) => realtime.setPttHeld(held);

  const orb = useTalkOrbLifecycle({
    active: state.active,
    phase: state.phase,
    chatExpanded,
    state: talkOrbState({
      phase: state.phase,
      interim: state.interim,
      feedStatus,
      error: state.error,
      productName,
      talkMode,
      outputMuted: state.outputMuted,
      pushToTalk: realtimeState.pushToTalk,
      usageLabel: realtimeState.usageLabel,
    }),
    actions: { stop: () => current.stop(), toggleMute, togglePtt, setPttHeld },
    setChatExpanded,
  });

  const view = talkViewFor(state.active, chatExpanded, orb.orbOpen);
  const realtimeMode = talkMode === "realtime";
  const settings = useSettingsStore.getState();

  const dock =
    view === "orb" ? null : (
      <TalkDock
        active={state.active}
        phase={state.phase}
        interim={interim}
        error={state.error}
        supported={state.supported}
        gender={gender}
        onToggle={toggleTalk}
        onGenderChange={(g) => void settings.setVoiceGender(g)}
        readMode={readMode}
        readSpeaking={readSpeaking}
        onToggleReadMode={() => void useSettingsStore.getState().setReadMode(!readMode)}
        onStopRead={stopReadAloud}
        planningMode={planningMode}
        onTogglePlanningMode={session ? () => void useSettingsStore.getState().setPlanningMode(!planningMode) : undefined}
        talkMode={talkMode}
        fallbackNotice={fallbackNotice}
        outputMuted={state.outputMuted}
        onToggleOutputMuted={toggleMute}
        pushToTalk={pushToTalk}
        onTogglePushToTalk={realtimeMode ? togglePtt : undefined}
        onPttHeld={realtimeMode ? setPttHeld : undefined}
        usageLabel={usageLabel}
        endedText={endedText}
      />
    );

  const banner =
    view === "expanded" ? (
      <Banner text="Talk is still on — chat is expanded for reference.">
        <button type="button" data-testid="talk-back-to-orb" className={bannerButton} onClick={orb.backToOrb}>
          Back to orb
        </button>
      </Banner>
    ) : view === "orb" ? (
      <Banner text="Talk is in the floating orb — use that window to speak, mute, or stop.">
        <button type="button" data-testid="talk-expand-chat" className={bannerButton} onClick={orb.expandChat}>
          Expand chat
        </button>
        <button type="button" data-testid="talk-banner-stop" className={bannerButton} onClick={toggleTalk}>
          Stop
        </button>
      </Banner>
    ) : null;

  const overlay =
    view === "overlay" ? (
      <TalkOverlay
        productName={productName}
        phase={state.phase}
        interim={interim}
        error={state.error}
        talkMode={talkMode}
        outputMuted={state.outputMuted}
        pushToTalk={pushToTalk}
        usageLabel={usageLabel}
        onExpand={orb.expandChat}
        onStop={toggleTalk}
        onToggleOutputMuted={toggleMute}
        onTogglePushToTalk={realtimeMode ? togglePtt : undefined}
        onPttHeld={realtimeMode ? setPttHeld : undefined}
      />
    ) : null;

  return { view, active: state.active, phase: state.phase, toggleTalk, dock, banner, overlay };
}
