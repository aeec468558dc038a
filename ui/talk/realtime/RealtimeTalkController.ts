// What the talk view holds for a realtime talk: whether one may start, a
// fresh client per talk, the phase and line shown, mute, push-to-talk, the
// usage estimate, and the final transcripts worth saving.
import type { RealtimeContextTurn } from "../types";
import { errorText } from "../../util/text";
import { isJunkUtterance, isPatiencePhrase, parseVoiceCommand } from "../phrases";
import { TalkStateHolder, voiceCaptureSupported, type TalkController, type TalkPhase, type TalkState } from "../talkState";
import { RealtimeTalkClient, type ClientPhase, type RealtimeHandlers } from "./RealtimeTalkClient";
import { addUsage, emptyUsage, realtimeVoiceFor, sessionEndText, usageLabel, type SessionUsage } from "./session";

export interface RealtimeControllerOptions {
  projectId: string | null;
  enabled: boolean;
  gender?: string;
  realtimeVoice?: string;
  idleSecs?: number;
  maxMins?: number;
  defaultPtt?: boolean;
  canListen?: boolean;
  listenBlockedReason?: string | null;
  onFinalTranscript?: (role: "user" | "assistant", text: string) => void;
  onFatalError?: (message: string) => void;
  getContextTurns?: () => RealtimeContextTurn[] | null | undefined;
}

export interface RealtimeTalkState extends TalkState {
  pushToTalk: boolean;
  sessionUsage: SessionUsage;
  usageLabel: string;
}

export const DISABLED_TEXT = "Realtime Talk is disabled in Settings.";
const KEEP_ALIVE_MS = 1500;

export function talkPhaseOf(phase: ClientPhase): TalkPhase {
  if (phase === "connecting") return "loading";
  if (phase === "listening" || phase === "thinking" || phase === "speaking" || phase === "error") return phase;
  return "idle";
}

export class RealtimeTalkController extends TalkStateHolder<RealtimeTalkState> implements TalkController<RealtimeTalkState> {
  private options: RealtimeControllerOptions;
  private client: RealtimeTalkClient | null = null;
  private keepAlive: (() => void) | null = null;

  constructor(options: RealtimeControllerOptions) {
    super({
      active: false,
      phase: "idle",
      interim: "",
      error: null,
      supported: voiceCaptureSupported(),
      outputMuted: false,
      pushToTalk: options.defaultPtt ?? false,
      sessionUsage: emptyUsage(),
      usageLabel: "",
    });
    this.options = options;
  }

  setOptions(patch: Partial<RealtimeControllerOptions>): void {
    const before = this.options;
    this.options = { ...before, ...patch };
    const s = this.getState();
    if (patch.defaultPtt !== undefined && patch.defaultPtt !== before.defaultPtt && !s.active) {
      this.set({ pushToTalk: patch.defaultPtt });
    }
    if (patch.enabled === false && s.active) this.stop();
  }

  // Ends the talk with its error; a failure of realtime itself (not of the
  // microphone, which classic Talk would meet too) hands over to classic.
  private fatal(client: RealtimeTalkClient, text: string, handOver = true): void {
    if (this.client !== client) return;
    this.client = null;
    this.stopKeepAlive();
    // An error event leaves the client running: it is released here.
    if (client.isActive) client.stop().catch(() => {});
    this.set({ active: false, error: text, phase: "error", interim: "" });
    if (handOver) this.options.onFatalError?.(text);
  }

  private handlersFor(client: () => RealtimeTalkClient): RealtimeHandlers {
    const live = () => this.client !== null && this.client === client() && this.getState().active;
    return {
      onPhase: (p) => {
        if (live()) this.set({ phase: talkPhaseOf(p) });
      },
      onInterim: (t) => {
        if (live()) this.set({ interim: t });
      },
      onError: (m) => this.fatal(client(), m),
      onMicrophoneFailure: (m) => this.fatal(client(), m, false),
      onSessionEnded: (reason) => {
        if (this.client !== client()) return;
        this.client = null;
        this.stopKeepAlive();
        this.set({ active: false, phase: "idle", error: null, interim: sessionEndText(reason, this.options.maxMins ?? 15) });
      },
      onOutputMutedChange: (muted) => {
        if (this.client === client()) this.set({ outputMuted: muted });
      },
      onUsage: (data) => {
        if (this.client !== client()) return;
        const sessionUsage = addUsage(this.getState().sessionUsage, data);
        this.set({ sessionUsage, usageLabel: usageLabel(sessionUsage) });
      },
      onTranscript: (role, text, isFinal) => {
        const trimmed = text.trim();
        if (!isFinal || trimmed === "" || this.client !== client()) return;
        if (role === "user" && (isJunkUtterance(trimmed) || isPatiencePhrase(trimmed) || parseVoiceCommand(trimmed) !== null)) return;
        this.options.onFinalTranscript?.(role, trimmed);
      },
    };
  }

  async start(): Promise<void> {
    const o = this.options;
    if (!o.enabled) {
      this.set({ error: DISABLED_TEXT, phase: "error" });
      o.onFatalError?.(DISABLED_TEXT);
      return;
    }
    if (o.canListen === false) {
      this.set({ error: o.listenBlockedReason || "Cannot start Talk right now.", phase: "error" });
      return;
    }
    if (!voiceCaptureSupported()) {
      this.set({ supported: false, error: "Microphone not available.", phase: "unsupported" });
      return;
    }
    this.client?.stop().catch(() => {});
    const sessionUsage = emptyUsage();
    this.set({ error: null, phase: "loading", interim: "Connecting…", sessionUsage, usageLabel: "", outputMuted: false, active: true });
    let client: RealtimeTalkClient | null = null;
    client = new RealtimeTalkClient(this.handlersFor(() => client!));
    this.client = client;
    client.setPushToTalk(this.getState().pushToTalk);
    this.startKeepAlive();
    try {
      await client.start({
        projectId: o.projectId,
        voice: realtimeVoiceFor(o.realtimeVoice, o.gender ?? "female"),
        idleSecs: o.idleSecs ?? 180,
        maxMins: o.maxMins ?? 15,
        getContextTurns: () => this.options.getContextTurns?.() ?? [],
      });
    } catch (err) {
      this.fatal(client, errorText(err) || String(err));
    }
  }

  stop(): void {
    const client = this.client;
    this.client = null;
    this.stopKeepAlive();
    client?.stop().catch(() => {});
    this.set({ active: false, phase: "idle", interim: "", outputMuted: false });
  }

  async toggle(): Promise<void> {
    if (this.getState().active) this.stop();
    else await this.start();
  }

  setOutputMuted(muted: boolean): void {
    this.set({ outputMuted: muted });
    this.client?.setOutputMuted(muted);
  }

  setPushToTalk(on: boolean): void {
    this.set({ pushToTalk: on });
    this.client?.setPushToTalk(on);
    if (on && this.getState().active) this.set({ interim: "Push-to-talk — hold Speak" });
  }

  setPttHeld(held: boolean): void {
    this.client?.setPttOpen(held);
  }

  dispose(): void {
    this.stop();
  }

  // Audio contexts that the web view suspends (a hidden window, lost focus)
  // are resumed at once, on return and every 1.5 s.
  private startKeepAlive(): void {
    this.stopKeepAlive();
    const resume = () => this.client?.resumeAudioContexts();
    const onVisible = () => {
      if (typeof document !== "undefined" && !document.hidden) resume();
    };
    const timer = setInterval(resume, KEEP_ALIVE_MS);
    const doc = typeof document !== "undefined" ? document : null;
    const win = typeof window !== "undefined" ? window : null;
    doc?.addEventListener("visibilitychange", onVisible);
    win?.addEventListener("focus", resume);
    this.keepAlive = () => {
      clearInterval(timer);
      doc?.removeEventListener("visibilitychange", onVisible);
      win?.removeEventListener("focus", resume);
    };
    resume();
  }

  private stopKeepAlive(): void {
    this.keepAlive?.();
    this.keepAlive = null;
  }
}
