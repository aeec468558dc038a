// When the talk moves into the orb window and back. The talk section feeds
// `update` with every change of the talk (its active flag, its phase, the
// state the orb shows) and of `chatExpanded`; the talk itself, with its
// microphone and playback, always stays in the main window.
import { useCallback, useEffect, useRef, useState } from "react";
import type { Unsubscribe } from "../api/events";
import type { TalkPhase } from "./talkState";
import type { TalkMode } from "./talkText";
import {
  closeTalkOrb,
  focusTalkOrb,
  onTalkOrbCommand,
  onTalkOrbReady,
  openTalkOrb,
  parkMainWindow,
  publishTalkOrbState,
  restoreMainWindow,
  type TalkOrbCommand,
  type TalkOrbState,
} from "./orb";

// What the orb's buttons do to the running talk.
export interface OrbTalkActions {
  stop(): void;
  toggleMute(): void;
  togglePtt(): void;
  setPttHeld(held: boolean): void;
}

export interface OrbTalkView {
  active: boolean;
  phase: TalkPhase;
  chatExpanded: boolean;
  state: TalkOrbState;
  actions: OrbTalkActions;
}

export interface OrbLifecycleHost {
  setChatExpanded(expanded: boolean): void;
  onOrbOpenChange?(open: boolean): void;
}

// The values a section knows, put into what the orb shows.
export interface OrbStateInput {
  phase: TalkPhase;
  interim: string;
  feedStatus?: string | null;
  error: string | null;
  productName?: string | null;
  talkMode: TalkMode;
  outputMuted: boolean;
  pushToTalk: boolean;
  usageLabel: string | null;
}

export function talkOrbState(s: OrbStateInput): TalkOrbState {
  const realtime = s.talkMode === "realtime";
  return {
    phase: s.phase,
    interim: s.feedStatus || s.interim,
    error: s.error,
    productName: s.productName || "Quenza",
    talkMode: s.talkMode,
    outputMuted: s.outputMuted,
    pushToTalk: realtime ? s.pushToTalk : false,
    usageLabel: realtime ? s.usageLabel : null,
  };
}

const ORB_PHASES: readonly TalkPhase[] = ["listening", "thinking", "speaking"];

function sameState(a: TalkOrbState | null, b: TalkOrbState): boolean {
  if (a === null) return false;
  return (Object.keys(b) as Array<keyof TalkOrbState>).every((k) => Object.is(a[k], b[k]));
}

export class OrbLifecycle {
  private view: OrbTalkView | null = null;
  private orbOpen = false;
  private opening = false;
  // An orb that could not be opened is not tried again in the same talk
  // (each try may wait 8 s); "Back to orb" tries again.
  private openFailed = false;
  private talking = false;
  private published: TalkOrbState | null = null;
  private commands: Promise<Unsubscribe>[] = [];
  private disposed = false;

  constructor(private readonly host: OrbLifecycleHost) {}

  get isOrbOpen(): boolean {
    return this.orbOpen;
  }

  update(view: OrbTalkView): void {
    if (this.disposed) return;
    this.view = view;
    if (!view.active) {
      if (this.talking) this.endTalk();
      return;
    }
    if (!this.talking) {
      this.talking = true;
      this.openFailed = false;
      this.listen();
    }
    if (!view.chatExpanded && !this.orbOpen && !this.opening && !this.openFailed && ORB_PHASES.includes(view.phase)) {
      void this.open();
    }
    if (this.orbOpen) this.publish();
  }

  // "Expand chat" in the main window, or "Expand" in the orb.
  expandChat(): void {
    this.closeOrb();
    this.host.setChatExpanded(true);
    void restoreMainWindow();
  }

  // "Back to orb" in the main window.
  backToOrb(): void {
    this.openFailed = false;
    this.host.setChatExpanded(false);
    if (this.view) this.update({ ...this.view, chatExpanded: false });
  }

  dispose(): void {
    if (this.disposed) return;
    if (this.talking) this.endTalk();
    this.disposed = true;
  }

  private setOrbOpen(open: boolean): void {
    if (this.orbOpen === open) return;
    this.orbOpen = open;
    if (!open) this.published = null;
    this.host.onOrbOpenChange?.(open);
  }

  private closeOrb(): void {
    if (!this.orbOpen) return;
    this.setOrbOpen(false);
    void closeTalkOrb();
  }

  private endTalk(): void {
    this.talking = false;
    this.stopListening();
    if (this.view?.chatExpanded) this.host.setChatExpanded(false);
    this.closeOrb();
    void restoreMainWindow();
  }

  private async open(): Promise<void> {
    this.opening = true;
    const shown = await openTalkOrb();
    this.opening = false;
    if (this.disposed || !this.talking) {
      // The talk ended while the window was being made.
      if (shown) void closeTalkOrb();
      return;
    }
    if (!shown) {
      this.openFailed = true;
      return;
    }
    if (this.view?.chatExpanded) {
      void closeTalkOrb();
      return;
    }
    this.setOrbOpen(true);
    this.host.setChatExpanded(false);
    this.publish();
    await parkMainWindow();
    await focusTalkOrb();
  }

  private publish(): void {
    const state = this.view?.state;
    if (!state || sameState(this.published, state)) return;
    this.published = { ...state };
    void publishTalkOrbState(state);
  }

  private listen(): void {
    const ready = () => {
      if (!this.orbOpen) return;
      this.published = null;
      this.publish();
    };
    this.commands = [onTalkOrbCommand((command) => this.onCommand(command)), onTalkOrbReady(ready)];
    for (const pending of this.commands) pending.catch((err) => console.warn("Talk orb commands unavailable:", err));
  }

  private stopListening(): void {
    for (const pending of this.commands.splice(0)) pending.then((off) => off()).catch(() => {});
  }

  private onCommand(command: TalkOrbCommand): void {
    const view = this.view;
    if (!view || !this.talking) return;
    const realtime = view.state.talkMode === "realtime";
    switch (command.type) {
      case "stop":
        view.actions.stop();
        this.endTalk();
        break;
      case "expand":
        this.expandChat();
        break;
      case "toggleMute":
        view.actions.toggleMute();
        break;
      case "togglePtt":
        if (realtime) view.actions.togglePtt();
        break;
      case "pttHeld":
        if (realtime) view.actions.setPttHeld(command.held);
        break;
    }
  }
}

// The lifecycle for a React view: run on every render with the talk's
// current values; gives whether the orb shows (the overlay is shown only
// when it does not) and the two main-window actions.
export function useTalkOrbLifecycle(view: OrbTalkView & { setChatExpanded(expanded: boolean): void }): {
  orbOpen: boolean;
  expandChat: () => void;
  backToOrb: () => void;
} {
  const [orbOpen, setOrbOpen] = useState(false);
  const setChatExpanded = useRef(view.setChatExpanded);
  setChatExpanded.current = view.setChatExpanded;
  const lifecycle = useRef<OrbLifecycle | null>(null);
  // Made with the view and ended with it (the talk's window state is put
  // back when the chat view goes away).
  useEffect(() => {
    const made = new OrbLifecycle({
      setChatExpanded: (expanded) => setChatExpanded.current(expanded),
      onOrbOpenChange: setOrbOpen,
    });
    lifecycle.current = made;
    return () => {
      made.dispose();
      if (lifecycle.current === made) lifecycle.current = null;
    };
  }, []);
  useEffect(() => {
    lifecycle.current?.update(view);
  });
  const expandChat = useCallback(() => lifecycle.current?.expandChat(), []);
  const backToOrb = useCallback(() => lifecycle.current?.backToOrb(), []);
  return { orbOpen, expandChat, backToOrb };
}
