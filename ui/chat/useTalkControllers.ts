// The two talk controllers of a chat view (classic and realtime), made once
// and kept in step with the settings, the timers they schedule, the saving
// of a realtime talk's transcripts, and their end with the conversation and
// the view.
import { useCallback, useEffect, useMemo, useRef, type MutableRefObject } from "react";
import { ClassicTalk, RealtimeTalkController, stopAllSpeech } from "../talk";
import { providerFromErrorText, recordProviderHealth, useSettingsStore } from "../settings";
import { useOrgSessionStore } from "../shared/orgSession";
import { useConversationStore } from "../shared/conversationStore";
import { useProjectStore } from "../shared/projectStore";
import type { Message } from "../shared/message";
import { newId } from "../util/ids";
import { chatCommands } from "./commands";
import { useReadAloudStore } from "./readAloud";
import { errorText, nextMessageTime, sendChatTurn } from "./sendChatTurn";
import { autoTitle } from "./titles";
import { getContextTurns } from "./talkContext";

export const FALLBACK_PREFIX = "Realtime unavailable — switched to classic Talk. ";
export const START_DELAY_MS = 80;

const NO_MESSAGES: Message[] = [];

// What the talk section reads from the stores.
export function useTalkSettings(conversationId: string) {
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
  const messages = useConversationStore((s) => s.messages[conversationId] ?? NO_MESSAGES);
  return {
    realtimeTalk,
    openaiKey,
    agentic,
    gender,
    realtimeVoice,
    idleSecs,
    maxMins,
    defaultPtt,
    readMode,
    planningMode,
    readSpeaking,
    projectId,
    session,
    messages,
  };
}

export type Later = (fn: () => void, ms: number) => void;

// Timeouts that never fire after the view is gone.
export function useLater() {
  const gone = useRef(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const later = useCallback<Later>((fn, ms) => {
    const t = setTimeout(() => {
      timers.current.delete(t);
      if (!gone.current) fn();
    }, ms);
    timers.current.add(t);
  }, []);
  return { gone, timers, later };
}

interface Latest {
  conversationId: string;
  messages: readonly Message[];
}

// Saves a realtime talk's transcripts as messages of the conversation the
// view shows, in the order they arrived.
export function useTranscriptSaver(latest: MutableRefObject<Latest>) {
  const saving = useRef<Promise<void>>(Promise.resolve());
  return useCallback((role: "user" | "assistant", text: string) => {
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
}

export interface ListenOptions {
  gender: string;
  canListen: boolean;
  listenBlockedReason: string | null;
}

export interface ControllerSetup {
  listenOptions: ListenOptions;
  preloadLocalModel: boolean;
  realtimeOptions: ListenOptions & {
    projectId: string | null;
    enabled: boolean;
    realtimeVoice: string;
    idleSecs: number;
    maxMins: number;
    defaultPtt: boolean;
  };
  latest: MutableRefObject<Latest>;
  later: Later;
  // Realtime failed for good: the view falls back to classic Talk.
  onRealtimeFailed: (message: string) => void;
}

// Both controllers, made once per chat view; later changes of what they take
// from the settings go through setOptions. A fatal realtime error starts
// classic Talk in its place.
export function useTalkControllers(setup: ControllerSetup) {
  const { listenOptions, preloadLocalModel, realtimeOptions, latest, later } = setup;
  const saveRealtimeTranscript = useTranscriptSaver(latest);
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
    setup.onRealtimeFailed(message);
    recordProviderHealth(providerFromErrorText(message), message);
    later(() => {
      if (!classic.getState().active) void classic.start();
    }, START_DELAY_MS);
  });

  const { gender, listenBlockedReason } = listenOptions;
  const { projectId, enabled, realtimeVoice, idleSecs, maxMins, defaultPtt } = realtimeOptions;
  useEffect(() => {
    classic.setOptions({ ...listenOptions, preloadLocalModel });
    realtime.setOptions(realtimeOptions);
    // The objects are made anew each render; these are what they hold.
  }, [classic, realtime, gender, listenBlockedReason, preloadLocalModel, projectId, enabled, realtimeVoice, idleSecs, maxMins, defaultPtt]);
  return controllers;
}

interface Lifetime {
  conversationId: string;
  classic: ClassicTalk;
  realtime: RealtimeTalkController;
  gone: MutableRefObject<boolean>;
  timers: MutableRefObject<Set<ReturnType<typeof setTimeout>>>;
}

// A talk ends with its conversation, and with the chat view.
export function useTalkLifetime({ conversationId, classic, realtime, gone, timers }: Lifetime): void {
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
}
