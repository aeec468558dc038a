// The visible state of the chat turn in progress: the work bar's step, the
// cache notice, the project whose analysis the view follows, and the text
// of a typed prompt's failure.
import { create } from "zustand";
import type { AgentStep } from "../api/types";

export interface TurnState {
  step: AgentStep | null;
  cacheNotice: string | null;
  feedProjectId: string | null;
  failure: string | null;
  setStep: (step: AgentStep | null) => void;
  setCacheNotice: (message: string | null) => void;
  setFeedProjectId: (id: string | null) => void;
  setFailure: (text: string | null) => void;
}

export const initialTurnState = {
  step: null as AgentStep | null,
  cacheNotice: null as string | null,
  feedProjectId: null as string | null,
  failure: null as string | null,
};

export const useTurnStore = create<TurnState>()((set) => ({
  ...initialTurnState,
  setStep: (step) => set({ step }),
  setCacheNotice: (cacheNotice) => set({ cacheNotice }),
  setFeedProjectId: (feedProjectId) => set({ feedProjectId }),
  setFailure: (failure) => set({ failure }),
}));

export const FEED_STEPS = new Set(["detect", "map", "confirm", "analyze", "ingest", "import", "publish"]);
export const isFeedStep = (step: string | undefined | null) => !!step && FEED_STEPS.has(step);
