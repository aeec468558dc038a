// The visible state of the chat turn in progress: the work bar's step, the
// cache notice, the project whose analysis the view follows, the text of a
// typed prompt's failure, the pending scope question of a feed with its
// dialog's busy flag, and the feed status line. `talkActive` is told by the
// talk section: while it is set, feed steps are narrated and answers are not
// read aloud.
import { create } from "zustand";
import type { AgentStep, FeedMapConfirmEvent } from "./types";

export interface ScopeQuestion {
  conversationId: string;
  event: FeedMapConfirmEvent;
}

// A cached answer's notice, for the conversation whose answer it is: another
// conversation, a new one above all, does not show it.
export interface CacheNotice {
  conversationId: string;
  message: string;
}

export interface TurnState {
  step: AgentStep | null;
  cacheNotice: CacheNotice | null;
  feedProjectId: string | null;
  failure: string | null;
  scope: ScopeQuestion | null;
  scopeBusy: boolean;
  feedStatus: string | null;
  talkActive: boolean;
  setStep: (step: AgentStep | null) => void;
  setCacheNotice: (notice: CacheNotice | null) => void;
  setFeedProjectId: (id: string | null) => void;
  setFailure: (text: string | null) => void;
  setScope: (scope: ScopeQuestion | null, busy?: boolean) => void;
  setScopeBusy: (busy: boolean) => void;
  setFeedStatus: (text: string | null) => void;
  setTalkActive: (active: boolean) => void;
}

export const initialTurnState = {
  step: null as AgentStep | null,
  cacheNotice: null as CacheNotice | null,
  feedProjectId: null as string | null,
  failure: null as string | null,
  scope: null as ScopeQuestion | null,
  scopeBusy: false,
  feedStatus: null as string | null,
  talkActive: false,
};

export const useTurnStore = create<TurnState>()((set) => ({
  ...initialTurnState,
  setStep: (step) => set({ step }),
  setCacheNotice: (cacheNotice) => set({ cacheNotice }),
  setFeedProjectId: (feedProjectId) => set({ feedProjectId }),
  setFailure: (failure) => set({ failure }),
  setScope: (scope, busy = false) => set({ scope, scopeBusy: busy }),
  setScopeBusy: (scopeBusy) => set({ scopeBusy }),
  setFeedStatus: (feedStatus) => set({ feedStatus }),
  setTalkActive: (talkActive) => set({ talkActive }),
}));

export const cacheNoticeFor = (notice: CacheNotice | null, conversationId: string): string | null =>
  notice && notice.conversationId === conversationId ? notice.message : null;

export const FEED_STEPS = new Set(["detect", "map", "confirm", "analyze", "ingest", "import", "publish"]);
export const isFeedStep = (step: string | undefined | null) => !!step && FEED_STEPS.has(step);
