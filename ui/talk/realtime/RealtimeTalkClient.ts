// One realtime talk: the microphone streamed to the back end as 24 kHz
// 16-bit PCM, the answer audio played back to back, the user's barge-in,
// mute, push-to-talk and at most two reconnections of a lost session.
import { type Unsubscribe } from "../../api/events";
import { subscribe } from "../../api/transport";
import type { RealtimeContextTurn, RealtimeUiEvent } from "../types";
import { errorText } from "../../util/text";
import { base64ToFloat, pcm16ToBase64, resampleLinear, rms } from "../audio";
import { microphoneFailureText } from "../microphone";
import { talkCommands } from "../commands";
import { parseVoiceCommand } from "../phrases";
import { openCaptureNode, type CaptureNode } from "./capture";
import { SEEDED_TURNS, seedTurns } from "./session";

export type ClientPhase = "idle" | "connecting" | "listening" | "thinking" | "speaking" | "error";

export interface RealtimeHandlers {
  onPhase?: (phase: ClientPhase) => void;
  onInterim?: (text: string) => void;
  onError?: (message: string) => void;
  // The microphone could not be opened (missing or refused): no failure of
  // realtime itself. Without this handler it goes to onError.
  onMicrophoneFailure?: (message: string) => void;
  onSessionEnded?: (reason: string) => void;
  onOutputMutedChange?: (muted: boolean) => void;
  onUsage?: (data: string) => void;
  onTranscript?: (role: "user" | "assistant", text: string, isFinal: boolean) => void;
}

export interface RealtimeStartOptions {
  projectId?: string | null;
  voice?: string | null;
  idleSecs?: number;
  maxMins?: number;
  getContextTurns?: (() => RealtimeContextTurn[]) | null;
}

export const REALTIME_RATE = 24000;
export const CAPTURE_FRAMES = 4096;
export const MAX_RECONNECTS = 2;
const RECONNECT_PAUSE_MS = 600;
const BARGE_LEVEL = 0.11;
const BARGE_SPEECH_MS = 380;
const BARGE_GRACE_MS = 1400;
const BARGE_GAP_MS = 1600;
const DROP_AFTER_BARGE_MS = 350;
const BARGE_DECAY = 1.5;
const PLAY_LEAD_S = 0.01;

export const LOST_TEXT = "Realtime connection lost. Tap Talk to try again.";
const MUTED_TEXT = "Muted — say “unmute” or “start talking”";
const UNMUTED_TEXT = "Unmuted — listening";
const PTT_IDLE_TEXT = "Push-to-talk — hold Speak";

const ignore = () => {};

function failureText(err: unknown): string {
  return errorText(err) || String(err);
}

interface Capture {
  stream: MediaStream;
  context: AudioContext;
  source: MediaStreamAudioSourceNode;
  processor: CaptureNode;
  silent: GainNode;
}

interface Playback {
  context: AudioContext;
  gain: GainNode;
  nextPlayTime: number;
  sources: AudioBufferSourceNode[];
}

export class RealtimeTalkClient {
  private active = false;
  private stopRequested = false;
  private reconnecting = false;
  private reconnectAttempts = 0;
  private phase: ClientPhase = "idle";
  private options: Required<Omit<RealtimeStartOptions, "getContextTurns" | "projectId">> & {
    projectId: string | null;
    getContextTurns: (() => RealtimeContextTurn[]) | null;
  } = { projectId: null, voice: "alloy", idleSecs: 180, maxMins: 15, getContextTurns: null };
  private talkTurns: RealtimeContextTurn[] = [];
  private outputMuted = false;
  private pushToTalk = false;
  private pttOpen = false;
  private suppressPlayback = false;
  private bargeSpeechMs = 0;
  private lastBargeAt = 0;
  private speakingStartedAt = 0;
  private capture: Capture | null = null;
  private playback: Playback | null = null;
  private unsubscribe: Unsubscribe | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly handlers: RealtimeHandlers = {}) {}

  get isActive(): boolean {
    return this.active;
  }
  get isOutputMuted(): boolean {
    return this.outputMuted;
  }
  get isPushToTalk(): boolean {
    return this.pushToTalk;
  }

  private setPhase(phase: ClientPhase, text?: string): void {
    this.phase = phase;
    this.handlers.onPhase?.(phase);
    if (text) this.handlers.onInterim?.(text);
  }

  async start(options: RealtimeStartOptions = {}): Promise<void> {
    if (this.active) await this.stop();
    this.active = true;
    this.stopRequested = false;
    this.reconnecting = false;
    this.suppressPlayback = false;
    this.outputMuted = false;
    this.pttOpen = false;
    this.reconnectAttempts = 0;
    this.bargeSpeechMs = 0;
    this.speakingStartedAt = 0;
    this.options = {
      projectId: options.projectId ?? null,
      voice: options.voice ?? "alloy",
      idleSecs: options.idleSecs ?? 180,
      maxMins: options.maxMins ?? 15,
      getContextTurns: options.getContextTurns ?? null,
    };
    this.setPhase("connecting", "Connecting to OpenAI Realtime…");
    let microphone = false;
    try {
      this.unsubscribe = await subscribe("realtime-event", (payload) => this.handleEvent(payload as RealtimeUiEvent));
      await this.startSession();
      microphone = true;
      await this.openMicrophone();
      if (this.pushToTalk) this.setPhase("listening", PTT_IDLE_TEXT);
    } catch (err) {
      const text = microphone ? microphoneFailureText(err, failureText(err)) : failureText(err);
      this.active = false;
      this.setPhase("error", text);
      const report = (microphone && this.handlers.onMicrophoneFailure) || this.handlers.onError;
      report?.(text);
      this.cleanUp();
      // The session the back end opened would otherwise run on until its
      // idle time, with nothing to listen to.
      if (microphone) await talkCommands.realtimeWsStop().catch(ignore);
      throw err;
    }
  }

  private async startSession(): Promise<void> {
    const o = this.options;
    await talkCommands.realtimeWsStart(o.projectId, o.voice, o.idleSecs, o.maxMins);
    const turns = seedTurns(o.getContextTurns?.() ?? [], this.talkTurns);
    if (turns.length > 0) talkCommands.realtimeWsSeedContext(turns).catch(ignore);
  }

  async stop(): Promise<void> {
    this.stopRequested = true;
    this.active = false;
    this.reconnecting = false;
    await talkCommands.realtimeWsStop().catch(ignore);
    this.cleanUp();
    this.setPhase("idle", "");
    this.handlers.onInterim?.("");
  }

  private cleanUp(): void {
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.unsubscribe?.();
    this.unsubscribe = null;
    const capture = this.capture;
    this.capture = null;
    if (capture) {
      capture.processor.release();
      try {
        capture.processor.node.disconnect();
        capture.source.disconnect();
      } catch {
        // Already disconnected.
      }
      for (const track of capture.stream.getTracks()) track.stop();
      capture.context.close().catch(ignore);
    }
    this.clearPlayback();
    this.playback?.context.close().catch(ignore);
    this.playback = null;
    this.suppressPlayback = false;
    this.phase = "idle";
  }

  // ---- microphone -----------------------------------------------------------

  private async openMicrophone(): Promise<void> {
    if (this.capture) return;
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true, channelCount: 1 },
    });
    let context: AudioContext | null = null;
    let processor: CaptureNode | null = null;
    const release = () => {
      processor?.release();
      for (const track of stream.getTracks()) track.stop();
      context?.close().catch(ignore);
    };
    try {
      const ctx = (context = new AudioContext());
      if (ctx.state === "suspended") await ctx.resume().catch(ignore);
      const source = ctx.createMediaStreamSource(stream);
      processor = await openCaptureNode(ctx, CAPTURE_FRAMES, (samples) => this.onCaptureBuffer(samples, ctx));
      // Stopped while the capture module loaded: nothing is kept.
      if (!this.active) return release();
      // The capture node runs only while connected to the output: a silent gain.
      const silent = ctx.createGain();
      silent.gain.value = 0;
      source.connect(processor.node);
      processor.node.connect(silent);
      silent.connect(ctx.destination);
      this.capture = { stream, context: ctx, source, processor, silent };
    } catch (err) {
      release();
      throw err;
    }
  }

  // One capture buffer of mono samples at the context's rate.
  private onCaptureBuffer(samples: Float32Array, context: AudioContext): void {
    if (!this.active || this.reconnecting) return;
    if (context.state === "suspended") {
      context.resume().catch(ignore);
      return;
    }
    if (this.pushToTalk && !this.pttOpen) {
      this.bargeSpeechMs = 0;
      return;
    }
    this.bargeInTest(samples, context.sampleRate);
    const pcm = pcm16ToBase64(resampleLinear(samples, context.sampleRate, REALTIME_RATE));
    talkCommands.realtimeWsAppendAudio(pcm).catch(ignore);
  }

  private bargeInTest(samples: Float32Array, rate: number): void {
    if (this.phase !== "speaking") {
      this.bargeSpeechMs = 0;
      return;
    }
    const now = Date.now();
    if (this.suppressPlayback || this.outputMuted || this.pushToTalk || now - this.speakingStartedAt <= BARGE_GRACE_MS) return;
    const lengthMs = (samples.length / rate) * 1000;
    if (rms(samples) > BARGE_LEVEL) {
      this.bargeSpeechMs += lengthMs;
      if (this.bargeSpeechMs > BARGE_SPEECH_MS && now - this.lastBargeAt > BARGE_GAP_MS) {
        this.bargeIn("Hearing you…");
      }
    } else {
      this.bargeSpeechMs = Math.max(0, this.bargeSpeechMs - BARGE_DECAY * lengthMs);
    }
  }

  private bargeIn(text: string): void {
    this.lastBargeAt = Date.now();
    this.suppressPlayback = true;
    this.bargeSpeechMs = 0;
    this.clearPlayback();
    talkCommands.realtimeWsInterrupt().catch(ignore);
    this.setPhase("listening", text);
  }

  // ---- playback -------------------------------------------------------------

  private ensurePlayback(): Playback {
    if (this.playback && this.playback.context.state !== "closed") return this.playback;
    let context: AudioContext;
    try {
      context = new AudioContext({ sampleRate: REALTIME_RATE });
    } catch {
      // Some web views refuse a 24 kHz context: play at the device's own
      // rate and resample each chunk.
      context = new AudioContext();
    }
    const gain = context.createGain();
    gain.gain.value = 1;
    gain.connect(context.destination);
    this.playback = { context, gain, nextPlayTime: 0, sources: [] };
    return this.playback;
  }

  private play(data: string): void {
    if (this.suppressPlayback || this.outputMuted) return;
    const playback = this.ensurePlayback();
    const { context } = playback;
    playback.gain.gain.setValueAtTime(1, context.currentTime);
    context.resume().catch(ignore);
    const decoded = base64ToFloat(data);
    if (decoded.length === 0) return;
    const rate = context.sampleRate;
    const samples = Math.abs(rate - REALTIME_RATE) <= 1 ? decoded : resampleLinear(decoded, REALTIME_RATE, rate);
    const buffer = context.createBuffer(1, samples.length, rate);
    buffer.copyToChannel(samples, 0);
    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(playback.gain);
    const at = Math.max(context.currentTime + PLAY_LEAD_S, playback.nextPlayTime);
    playback.nextPlayTime = at + buffer.duration;
    playback.sources.push(source);
    source.onended = () => {
      playback.sources = playback.sources.filter((s) => s !== source);
    };
    try {
      source.start(at);
    } catch {
      // A context that cannot play now: this chunk is lost, the next may play.
    }
  }

  private clearPlayback(): void {
    const playback = this.playback;
    if (!playback) return;
    for (const source of playback.sources) {
      try {
        source.stop();
      } catch {
        // Not started or already ended.
      }
    }
    playback.sources = [];
    const open = playback.context.state !== "closed";
    if (open) playback.gain.gain.setValueAtTime(0, playback.context.currentTime);
    playback.nextPlayTime = open ? playback.context.currentTime : 0;
  }

  // ---- events ---------------------------------------------------------------

  private mute(interrupt: boolean): void {
    this.outputMuted = true;
    this.clearPlayback();
    this.suppressPlayback = false;
    this.bargeSpeechMs = 0;
    if (interrupt) {
      this.lastBargeAt = Date.now();
      talkCommands.realtimeWsInterrupt().catch(ignore);
    }
    this.handlers.onOutputMutedChange?.(true);
  }

  private unmute(): void {
    this.outputMuted = false;
    this.suppressPlayback = false;
    this.bargeSpeechMs = 0;
    const playback = this.playback;
    if (playback && playback.context.state !== "closed") playback.gain.gain.setValueAtTime(1, playback.context.currentTime);
    this.handlers.onOutputMutedChange?.(false);
  }

  private addTalkTurn(role: "user" | "assistant", text: string): void {
    const trimmed = text.trim();
    if (trimmed === "") return;
    this.talkTurns = [...this.talkTurns, { role, text: trimmed }].slice(-SEEDED_TURNS);
  }

  private handleEvent(e: RealtimeUiEvent): void {
    if (!this.active && e.type !== "phase" && e.type !== "session_ended") return;
    switch (e.type) {
      case "phase":
        this.onPhaseEvent(e);
        break;
      case "session_ended":
        this.onSessionEnded(e);
        break;
      case "usage":
        if (e.data !== undefined) this.handlers.onUsage?.(e.data);
        break;
      case "disconnected":
        if (this.stopRequested) break;
        this.setPhase("connecting", e.text ?? "Connection lost — reconnecting…");
        void this.reconnect();
        break;
      case "voice_control":
        this.onVoiceControl(e);
        break;
      case "clear_audio":
        this.clearPlayback();
        if (!this.outputMuted && (this.phase === "speaking" || this.phase === "thinking")) this.suppressPlayback = true;
        break;
      case "response_start":
        this.suppressPlayback = false;
        this.bargeSpeechMs = 0;
        break;
      case "transcript":
        this.onTranscript(e);
        break;
      case "audio":
        this.onAudio(e);
        break;
      case "error":
        this.phase = "error";
        this.handlers.onPhase?.("error");
        this.handlers.onError?.(e.message ?? "Realtime error");
        break;
    }
  }

  // The peer heard the user while a reply played: the rest of that reply
  // is dropped; a fresh "listening" lets replies play again.
  private onPhaseEvent(e: RealtimeUiEvent): void {
    const p = (e.phase ?? "idle") as ClientPhase;
    const t = e.text ?? "";
    const lower = t.toLowerCase();
    if (p === "listening" && lower.includes("hearing") && (this.phase === "speaking" || this.phase === "thinking")) {
      this.suppressPlayback = true;
      this.clearPlayback();
    }
    if (p === "listening" && lower.includes("listening")) {
      this.suppressPlayback = false;
      this.bargeSpeechMs = 0;
    }
    this.setPhase(p, t);
  }

  private onSessionEnded(e: RealtimeUiEvent): void {
    const reason = e.message ?? "idle";
    this.stopRequested = true;
    this.active = false;
    talkCommands.realtimeWsStop().catch(ignore);
    this.cleanUp();
    this.setPhase("idle", e.text ?? "Talk ended");
    this.handlers.onSessionEnded?.(reason);
  }

  private onVoiceControl(e: RealtimeUiEvent): void {
    const m = (e.message ?? "").toLowerCase();
    if (m === "mute") {
      this.mute(false);
      this.setPhase("listening", e.text ?? MUTED_TEXT);
    } else if (m === "unmute") {
      this.unmute();
      this.setPhase("listening", e.text ?? UNMUTED_TEXT);
    }
  }

  private onTranscript(e: RealtimeUiEvent): void {
    if (!e.role || !e.text) return;
    const isFinal = e.finalTranscript === true;
    if (isFinal && e.role === "user") {
      const command = parseVoiceCommand(e.text);
      if (command === "mute") {
        this.mute(false);
        this.setPhase("listening", MUTED_TEXT);
      } else if (command === "unmute") {
        this.unmute();
        this.setPhase("listening", UNMUTED_TEXT);
      }
    }
    if (isFinal) this.addTalkTurn(e.role, e.text);
    this.handlers.onTranscript?.(e.role, e.text, isFinal);
  }

  private onAudio(e: RealtimeUiEvent): void {
    if (this.suppressPlayback && !this.outputMuted) {
      if (Date.now() - this.lastBargeAt < DROP_AFTER_BARGE_MS) return;
      this.suppressPlayback = false;
    }
    if (e.data === undefined) return;
    if (!this.outputMuted) this.play(e.data);
    if (this.phase !== "speaking") {
      this.speakingStartedAt = Date.now();
      this.setPhase("speaking", this.outputMuted ? "Speaking (muted)…" : "Speaking… interrupt anytime");
    }
  }

  // ---- reconnection ---------------------------------------------------------

  private fail(text: string): void {
    this.setPhase("error", text);
    this.handlers.onError?.(text);
    this.active = false;
    this.cleanUp();
  }

  private async reconnect(): Promise<void> {
    if (!this.active || this.stopRequested || this.reconnecting) return;
    if (this.reconnectAttempts >= MAX_RECONNECTS) {
      this.fail(LOST_TEXT);
      return;
    }
    this.reconnecting = true;
    this.reconnectAttempts += 1;
    this.clearPlayback();
    this.setPhase("connecting", `Reconnecting… (${this.reconnectAttempts}/${MAX_RECONNECTS})`);
    try {
      await this.startSession();
      this.reconnecting = false;
      if (!this.active) return;
      this.setPhase("listening", "Reconnected — speak naturally");
    } catch (err) {
      this.reconnecting = false;
      if (!this.active || this.stopRequested) return;
      if (this.reconnectAttempts < MAX_RECONNECTS) {
        this.retryTimer = setTimeout(() => {
          this.retryTimer = null;
          void this.reconnect();
        }, RECONNECT_PAUSE_MS * this.reconnectAttempts);
      } else {
        this.fail(failureText(err));
      }
    }
  }

  // ---- push-to-talk and audio upkeep ------------------------------------------

  setOutputMuted(muted: boolean): void {
    if (muted) this.mute(true);
    else this.unmute();
  }

  setPushToTalk(on: boolean): void {
    this.pushToTalk = on;
    if (!on) this.pttOpen = false;
  }

  setPttOpen(open: boolean): void {
    this.pttOpen = open;
    if (open && this.active) this.setPhase("listening", "Hold to talk — speak now");
    else if (!open && this.pushToTalk && this.active && this.phase === "listening") this.setPhase("listening", PTT_IDLE_TEXT);
  }

  resumeAudioContexts(): void {
    for (const context of [this.capture?.context, this.playback?.context]) {
      if (context?.state === "suspended") context.resume().catch(ignore);
    }
  }
}
