// The face that both talk controllers show the views: a state record that
// changes as a whole (so React can read it with useSyncExternalStore) and a
// subscription.

export type TalkPhase = "idle" | "loading" | "listening" | "thinking" | "speaking" | "error" | "unsupported";

export interface TalkState {
  active: boolean;
  phase: TalkPhase;
  interim: string;
  error: string | null;
  supported: boolean;
  outputMuted: boolean;
}

export interface TalkController<S extends TalkState = TalkState> {
  getState(): S;
  subscribe(listener: () => void): () => void;
  start(): Promise<void>;
  stop(): void;
  toggle(): Promise<void>;
  setOutputMuted(muted: boolean): void;
}

// Microphone capture and media recording; speech output needs nothing more,
// since the page always runs behind the app's bridge, which speaks.
export function voiceCaptureSupported(): boolean {
  return (
    typeof navigator !== "undefined" &&
    typeof navigator.mediaDevices?.getUserMedia === "function" &&
    typeof MediaRecorder !== "undefined"
  );
}

export class TalkStateHolder<S extends TalkState> {
  private current: S;
  private readonly listeners = new Set<() => void>();

  constructor(initial: S) {
    this.current = initial;
  }

  getState = (): S => this.current;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  protected set(patch: Partial<S>): void {
    const next = { ...this.current, ...patch };
    const keys = Object.keys(patch) as Array<keyof S>;
    if (keys.every((k) => Object.is(next[k], this.current[k]))) return;
    this.current = next;
    for (const listener of [...this.listeners]) listener();
  }
}

// Animation frames stop while the document is hidden (the talk-orb may have
// minimised the main window); a 30 ms timer then keeps the loop going.
export const HIDDEN_FRAME_MS = 30;

export class FrameLoop {
  private frame: number | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private pending: (() => void) | null = null;

  private static hidden(): boolean {
    return typeof document === "undefined" || document.hidden || typeof requestAnimationFrame !== "function";
  }

  private readonly onVisibility = () => {
    const cb = this.pending;
    if (cb === null || this.frame === null || !FrameLoop.hidden()) return;
    this.cancel();
    this.schedule(cb);
  };

  schedule(cb: () => void): void {
    this.cancel();
    this.pending = cb;
    const run = () => {
      this.cancel();
      cb();
    };
    if (FrameLoop.hidden()) {
      this.timer = setTimeout(run, HIDDEN_FRAME_MS);
    } else {
      this.frame = requestAnimationFrame(run);
      document.addEventListener("visibilitychange", this.onVisibility);
    }
  }

  cancel(): void {
    if (this.frame !== null) {
      cancelAnimationFrame(this.frame);
      document.removeEventListener("visibilitychange", this.onVisibility);
      this.frame = null;
    }
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.pending = null;
  }
}
