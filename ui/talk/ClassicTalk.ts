// Classic Talk: records the user's question, has it transcribed, hands the
// text on as if typed, speaks the reply and listens again. The user can talk
// over the reply to cut it short.
import { loadLocalSpeechModel } from "./localModel";
import {
  failureMessage as failureText,
  forgetPreferredMicrophone,
  microphoneFailureText,
  PERMISSION_TEXT,
  preferredMicrophone,
} from "./microphone";
import { isJunkUtterance, isPatiencePhrase, parseVoiceCommand } from "./phrases";
import { speakAloud, stopAllSpeech } from "./speech";
import { FrameLoop, TalkStateHolder, voiceCaptureSupported, type TalkController, type TalkState } from "./talkState";
import { transcribeRecording } from "./transcribe";

export interface ClassicTalkOptions {
  gender: string;
  onUserUtterance: (text: string) => Promise<string>;
  canListen?: boolean;
  listenBlockedReason?: string | null;
  // Whether a start loads the in-page recogniser in the background. The view
  // sets it when the back end cannot transcribe (no OpenAI key), so the
  // first local transcription does not wait for the download; with a key the
  // model is loaded only when a transcription falls back to it.
  preloadLocalModel?: boolean;
}

export const UNSUPPORTED_TEXT = "Microphone or speech output is not available in this environment.";
export { PERMISSION_TEXT } from "./microphone";
export const NO_PROJECT_TEXT = "Select or create a project before using Talk mode.";
export const NO_REPLY_TEXT = "No reply generated. Select a project and wait for the previous answer to finish.";

export const RECORDER_SLICE_MS = 200;
export const MIN_RECORDING_BYTES = 900;
export const RECORDING_TYPES = ["audio/webm;codecs=opus", "audio/webm", "audio/mp4", "audio/ogg;codecs=opus"];

const WARMUP_MS = 280;
const QUICK_WARMUP_MS = 80;
const MAX_STEP_MS = 80;
const SPEECH_NEEDED_MS = 250;
const END_SILENCE_MS = 800;
const FALSE_START_SILENCE_MS = 650;
const LONGEST_LISTEN_MS = 30_000;
const BARGE_WARMUP_MS = 550;
const BARGE_SPEECH_MS = 380;
const BARGE_DECAY = 0.6;
const REPLY_MAX_LEN = 320;
const REPLY_RATE = 1.08;

// Pauses before the next listening, by how the turn ended.
const PAUSE = {
  tooShort: 350,
  junk: 300,
  noAnalyser: 300,
  command: 250,
  noReply: 700,
  muted: 400,
  spoken: 500,
  interrupted: 80,
  failed: 600,
};

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const now = () => Date.now();


function recorderType(): string | undefined {
  if (typeof MediaRecorder.isTypeSupported !== "function") return undefined;
  return RECORDING_TYPES.find((t) => MediaRecorder.isTypeSupported(t));
}

interface Microphone {
  stream: MediaStream;
  context: AudioContext;
  source: MediaStreamAudioSourceNode;
  analyser: AnalyserNode;
}

export class ClassicTalk extends TalkStateHolder<TalkState> implements TalkController {
  private options: ClassicTalkOptions;
  private busy = false;
  private missCount = 0;
  private noiseFloor = 0.008;
  private speechDetected = false;
  private voicedMs = 0;
  private silenceMs = 0;
  private lastFrameAt = 0;
  private listenStartedAt = 0;
  private warmupEndsAt = 0;
  private interrupted = false;
  private resumeQuickly = false;
  private restartTimer: ReturnType<typeof setTimeout> | null = null;
  private recorder: MediaRecorder | null = null;
  private chunks: Blob[] = [];
  private mic: Microphone | null = null;
  private levels: Uint8Array<ArrayBuffer> = new Uint8Array(2048);
  private readonly listenLoop = new FrameLoop();
  private readonly watchLoop = new FrameLoop();

  constructor(options: ClassicTalkOptions) {
    super({ active: false, phase: "idle", interim: "", error: null, supported: voiceCaptureSupported(), outputMuted: false });
    this.options = options;
  }

  // The view hands in its latest values; each step reads them afresh.
  setOptions(options: Partial<ClassicTalkOptions>): void {
    this.options = { ...this.options, ...options };
  }

  private get active(): boolean {
    return this.getState().active;
  }

  async start(): Promise<void> {
    if (!voiceCaptureSupported()) {
      this.set({ supported: false, phase: "unsupported", error: UNSUPPORTED_TEXT });
      return;
    }
    // Asked once so the web view fills its voice list in time.
    globalThis.speechSynthesis?.getVoices();
    this.clearRestart();
    this.watchLoop.cancel();
    this.busy = false;
    this.missCount = 0;
    this.interrupted = false;
    this.set({ active: true, error: null, phase: "loading", interim: "Preparing voice engine…" });
    forgetPreferredMicrophone();
    if (this.options.preloadLocalModel !== false) {
      loadLocalSpeechModel((text) => {
        if (this.getState().phase === "loading") this.set({ interim: text });
      }).catch(() => {});
    }
    try {
      await this.openMicrophone();
    } catch (err) {
      this.releaseAll();
      // A refusal or a missing device reads the same whether it comes at
      // start or while listening; the preparing line goes with the talk.
      const error = microphoneFailureText(err, "Failed to open microphone");
      this.set({ phase: "error", error, active: false, interim: "" });
      return;
    }
    await this.listen();
  }

  stop(): void {
    this.busy = false;
    this.releaseAll();
    stopAllSpeech();
    this.set({ active: false, interim: "", phase: "idle", outputMuted: false });
  }

  async toggle(): Promise<void> {
    if (this.active) this.stop();
    else await this.start();
  }

  setOutputMuted(muted: boolean): void {
    this.set({ outputMuted: muted });
    if (muted) stopAllSpeech();
  }

  dispose(): void {
    this.stop();
  }

  // ---- microphone -------------------------------------------------------

  private async openMicrophone(): Promise<void> {
    const open = this.mic;
    if (open && open.stream.getAudioTracks().some((t) => t.readyState === "live")) {
      if (open.context.state === "suspended") await open.context.resume();
      return;
    }
    this.releaseMicrophone();
    const base: MediaTrackConstraints = {
      echoCancellation: true,
      noiseSuppression: true,
      autoGainControl: true,
      channelCount: 1,
    };
    const deviceId = await preferredMicrophone();
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({
        audio: deviceId ? { ...base, deviceId: { ideal: deviceId } } : base,
      });
    } catch (err) {
      if (!deviceId) throw err;
      forgetPreferredMicrophone();
      stream = await navigator.mediaDevices.getUserMedia({ audio: base });
    }
    const context = new AudioContext();
    if (context.state === "suspended") await context.resume();
    const source = context.createMediaStreamSource(stream);
    const analyser = context.createAnalyser();
    analyser.fftSize = 2048;
    analyser.smoothingTimeConstant = 0.35;
    source.connect(analyser);
    this.levels = new Uint8Array(analyser.fftSize);
    this.mic = { stream, context, source, analyser };
  }

  private level(): number {
    const analyser = this.mic!.analyser;
    analyser.getByteTimeDomainData(this.levels);
    let sum = 0;
    for (const byte of this.levels) {
      const v = (byte - 128) / 128;
      sum += v * v;
    }
    return Math.sqrt(sum / this.levels.length);
  }

  private dropRecorder(): void {
    const recorder = this.recorder;
    this.recorder = null;
    if (!recorder) return;
    recorder.ondataavailable = null;
    recorder.onstop = null;
    try {
      if (recorder.state !== "inactive") recorder.stop();
    } catch {
      // Already ended: nothing to give back.
    }
  }

  private releaseMicrophone(): void {
    const mic = this.mic;
    this.mic = null;
    if (!mic) return;
    try {
      mic.source.disconnect();
    } catch {
      // Never connected.
    }
    void mic.context.close().catch(() => {});
    for (const track of mic.stream.getTracks()) track.stop();
  }

  private releaseAll(): void {
    this.clearRestart();
    this.listenLoop.cancel();
    this.watchLoop.cancel();
    this.dropRecorder();
    this.releaseMicrophone();
  }

  private clearRestart(): void {
    if (this.restartTimer !== null) clearTimeout(this.restartTimer);
    this.restartTimer = null;
  }

  private scheduleListen(ms: number): void {
    this.clearRestart();
    this.restartTimer = setTimeout(() => {
      this.restartTimer = null;
      void this.listen();
    }, ms);
  }

  // ---- listening ----------------------------------------------------------

  private async listen(): Promise<void> {
    if (!this.active || this.busy) return;
    if (this.options.canListen === false) {
      this.set({ phase: "error", error: this.options.listenBlockedReason || NO_PROJECT_TEXT });
      return;
    }
    const quick = this.resumeQuickly;
    this.set({ error: null, interim: quick ? "Listening… ask your question" : "Listening… speak now" });
    this.speechDetected = false;
    this.voicedMs = 0;
    this.silenceMs = 0;
    const t = now();
    this.listenStartedAt = t;
    this.lastFrameAt = t;
    this.warmupEndsAt = t + (quick ? QUICK_WARMUP_MS : WARMUP_MS);
    this.noiseFloor = clamp(this.noiseFloor, 0.006, 0.018);
    this.resumeQuickly = false;
    this.chunks = [];
    try {
      await this.openMicrophone();
      if (!this.active || this.busy) return;
      this.dropRecorder();
      const mimeType = recorderType();
      const recorder = new MediaRecorder(this.mic!.stream, mimeType ? { mimeType } : undefined);
      const chunks = this.chunks;
      recorder.ondataavailable = (event) => {
        if (event.data.size > 0) chunks.push(event.data);
      };
      this.recorder = recorder;
      recorder.start(RECORDER_SLICE_MS);
    } catch (err) {
      this.releaseAll();
      this.set({ phase: "error", error: microphoneFailureText(err, "Could not open microphone"), active: false, interim: "" });
      return;
    }
    this.set({ phase: "listening" });
    this.listenLoop.schedule(this.onListenFrame);
  }

  private readonly onListenFrame = (): void => {
    if (!this.active || this.busy) return;
    if (!this.mic) {
      this.busy = false;
      this.scheduleListen(PAUSE.noAnalyser);
      return;
    }
    const level = this.level();
    const t = now();
    const step = Math.min(MAX_STEP_MS, t - this.lastFrameAt);
    this.lastFrameAt = t;
    const threshold = clamp(this.noiseFloor * 2.4, 0.01, 0.028);
    if (t >= this.warmupEndsAt) {
      if (!this.speechDetected && level < threshold) this.noiseFloor = this.noiseFloor * 0.96 + level * 0.04;
      if (level >= threshold) {
        this.speechDetected = true;
        this.voicedMs += step;
        this.silenceMs = 0;
        this.set({ interim: "Listening…" });
      } else if (this.speechDetected) {
        this.silenceMs += step;
      }
    }
    const listened = t - this.listenStartedAt;
    if (this.speechDetected && this.voicedMs >= SPEECH_NEEDED_MS && this.silenceMs >= END_SILENCE_MS) {
      this.questionComplete();
      return;
    }
    if (listened >= LONGEST_LISTEN_MS && this.voicedMs >= SPEECH_NEEDED_MS) {
      this.questionComplete();
      return;
    }
    if (this.speechDetected && this.voicedMs < SPEECH_NEEDED_MS && this.silenceMs >= FALSE_START_SILENCE_MS) {
      this.speechDetected = false;
      this.voicedMs = 0;
      this.silenceMs = 0;
      this.set({ interim: "Listening… speak now" });
    } else if (!this.speechDetected && listened >= LONGEST_LISTEN_MS) {
      this.set({ interim: "Still listening… ask your next question" });
      this.listenStartedAt = t;
    }
    this.listenLoop.schedule(this.onListenFrame);
  };

  private questionComplete(): void {
    this.busy = true;
    this.listenLoop.cancel();
    const recorder = this.recorder;
    this.recorder = null;
    const giveUp = () => {
      this.busy = false;
      this.scheduleListen(PAUSE.tooShort);
    };
    if (!recorder || recorder.state === "inactive") {
      giveUp();
      return;
    }
    const chunks = this.chunks;
    recorder.onstop = () => {
      recorder.ondataavailable = null;
      const recording = new Blob(chunks, { type: recorder.mimeType || "audio/webm" });
      void this.handleRecording(recording);
    };
    try {
      recorder.stop();
    } catch {
      recorder.onstop = null;
      giveUp();
    }
  }

  // ---- one turn -------------------------------------------------------------

  private async handleRecording(recording: Blob): Promise<void> {
    let pause = PAUSE.failed;
    try {
      pause = await this.turn(recording);
    } catch (err) {
      const text = failureText(err);
      this.set({
        phase: "error",
        error: /NotAllowed|Permission/.test(text) ? PERMISSION_TEXT : text || "Voice turn failed",
      });
      pause = PAUSE.failed;
    } finally {
      this.watchLoop.cancel();
      this.busy = false;
      if (this.active) this.scheduleListen(pause);
      else this.set({ phase: "idle" });
    }
  }

  private miss(second: string, first?: string): void {
    this.missCount += 1;
    if (this.missCount >= 2) {
      this.missCount = 0;
      this.set({ interim: second });
    } else if (first !== undefined) {
      this.set({ interim: first });
    }
  }

  // Handles one recording and gives the pause before the next listening.
  private async turn(recording: Blob): Promise<number> {
    if (!this.active || recording.size < MIN_RECORDING_BYTES) {
      this.miss("I’m listening — speak normally");
      return PAUSE.tooShort;
    }
    this.set({ phase: "thinking", interim: "Transcribing…" });
    const heard = await transcribeRecording(recording, (text) => this.set({ interim: text }));
    const text = heard.replace(/\s+/g, " ").trim();
    if (!this.active) return PAUSE.failed;

    if (isJunkUtterance(text)) {
      this.miss("Didn’t catch that — try again clearly", "Listening again…");
      return PAUSE.junk;
    }
    const command = parseVoiceCommand(text);
    if (command === "mute") {
      this.set({ outputMuted: true, interim: "Muted — say “unmute” or “start talking”" });
      stopAllSpeech();
      return PAUSE.command;
    }
    if (command === "unmute") {
      this.set({ outputMuted: false, interim: "Unmuted — listening" });
      return PAUSE.command;
    }
    if (isPatiencePhrase(text)) {
      this.set({ interim: "Still on it — hang tight" });
      return PAUSE.command;
    }

    this.missCount = 0;
    this.set({ interim: `Heard: “${text}”` });
    const reply = await this.options.onUserUtterance(text);
    if (!this.active) return PAUSE.failed;
    if ((reply ?? "").trim() === "") {
      this.set({ phase: "error", error: this.options.listenBlockedReason || NO_REPLY_TEXT });
      return PAUSE.noReply;
    }
    if (this.getState().outputMuted) {
      this.set({ interim: "Muted — reply ready (say “unmute” to hear)" });
      return PAUSE.muted;
    }

    this.set({ phase: "speaking", interim: "Speaking… you can interrupt anytime" });
    // Ends when the reply has been spoken, whichever voice speaks it.
    const spoken = new Promise<"done">((resolve) => {
      const done = () => resolve("done");
      speakAloud(reply, this.options.gender, {
        engine: "os",
        maxLen: REPLY_MAX_LEN,
        rate: REPLY_RATE,
        onEnd: done,
        onError: done,
      }).catch(done);
    });
    const first = await Promise.race([spoken, this.bargeInWatch()]);
    if (first === "interrupted") {
      stopAllSpeech();
      await spoken;
      this.set({ interim: "Listening… ask your question" });
      this.resumeQuickly = true;
      return PAUSE.interrupted;
    }
    await spoken;
    return PAUSE.spoken;
  }

  private bargeInWatch(): Promise<"done" | "interrupted"> {
    this.interrupted = false;
    if (!this.mic) return Promise.resolve("done");
    return new Promise((resolve) => {
      const startedAt = now();
      let last = startedAt;
      let heardMs = 0;
      const frame = () => {
        if (!this.active || this.getState().phase !== "speaking" || !this.mic) {
          resolve(this.interrupted ? "interrupted" : "done");
          return;
        }
        const t = now();
        const step = Math.min(MAX_STEP_MS, t - last);
        last = t;
        const threshold = clamp(this.noiseFloor * 3.2, 0.028, 0.05);
        if (t - startedAt >= BARGE_WARMUP_MS && this.level() >= threshold) {
          heardMs += step;
          this.set({ interim: "Hearing you… interrupt" });
          if (heardMs >= BARGE_SPEECH_MS) {
            this.interrupted = true;
            this.set({ interim: "Interrupted — listening…" });
            stopAllSpeech();
            resolve("interrupted");
            return;
          }
        } else {
          heardMs = Math.max(0, heardMs - BARGE_DECAY * step);
        }
        this.watchLoop.schedule(frame);
      };
      this.watchLoop.schedule(frame);
    });
  }
}
