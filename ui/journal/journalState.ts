// The journal view's form state: one store per mount of the view, dropped
// with it, so leaving the Journal tab discards the form.
import { createContext, createElement, useContext, useState, type ReactNode } from "react";
import { useStore } from "zustand";
import { createStore, type StoreApi } from "zustand/vanilla";
import { nowLocal, todayLocal } from "./captureTime";
import type { JournalEntry, JournalScorecard, JournalStats, MarketQuote, PatternStat, PlaybookAssistResult, PracticeStrategy } from "./types";
import { defaultEditor, type StrategyEditor } from "./strategyEditor";
import type { IntakeState } from "./intake";

export type JournalTab = "capture" | "log" | "insights" | "strategy";

export interface JournalFormState extends IntakeState {
  error: string | null;
  composing: boolean;
  tab: JournalTab;
  title: string;
  // The compose form.
  domain: string;
  notes: string;
  outcome: string;
  tagsText: string;
  editingId: string | null;
  expirationChoice: string;
  customExpiration: string;
  tradeWayId: string;
  // What the last refresh brought.
  entries: JournalEntry[];
  stats: JournalStats | null;
  patterns: PatternStat[];
  scorecard: JournalScorecard | null;
  strategy: PracticeStrategy | null;
  loading: boolean;
  saving: boolean;
  // The strategy editor, the playbook assist and the live quotes.
  editor: StrategyEditor;
  strategySaving: boolean;
  assistQuestion: string;
  assistResult: PlaybookAssistResult | null;
  assistRunning: boolean;
  quotes: MarketQuote[];
  quotesLoading: boolean;
  // Told the project after an entry or the strategy was saved; the view's
  // host copies the project into the cloud vault there.
  onSaved: (projectId: string) => void;
}

export type JournalStore = StoreApi<JournalFormState>;

export function initialJournalForm(): JournalFormState {
  return {
    shots: {},
    entryDate: todayLocal(),
    undated: [],
    dialogDate: todayLocal(),
    dialogTime: nowLocal(),
    applyToAll: true,
    error: null,
    composing: false,
    tab: "capture",
    title: "",
    domain: "general",
    notes: "",
    outcome: "success",
    tagsText: "",
    editingId: null,
    expirationChoice: "1m",
    customExpiration: "",
    tradeWayId: "",
    entries: [],
    stats: null,
    patterns: [],
    scorecard: null,
    strategy: null,
    loading: false,
    saving: false,
    editor: defaultEditor(),
    strategySaving: false,
    assistQuestion: "",
    assistResult: null,
    assistRunning: false,
    quotes: [],
    quotesLoading: false,
    onSaved: () => undefined,
  };
}

export function createJournalStore(initial: Partial<JournalFormState> = {}): JournalStore {
  return createStore<JournalFormState>(() => ({ ...initialJournalForm(), ...initial }));
}

// Resetting the form empties the shots and the undated queue; the domain
// and the chosen trading type stay.
export function resetIntake(store: JournalStore): void {
  const fresh = initialJournalForm();
  store.setState({
    shots: {},
    undated: [],
    entryDate: fresh.entryDate,
    dialogDate: fresh.dialogDate,
    dialogTime: fresh.dialogTime,
    applyToAll: true,
    title: "",
    notes: "",
    tagsText: "",
    outcome: "success",
    expirationChoice: "1m",
    customExpiration: "",
    editingId: null,
    composing: false,
  });
}

// The text of a failure: an error's message, else its string form.
export function failureText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && "message" in e && typeof (e as { message: unknown }).message === "string")
    return (e as { message: string }).message;
  return String(e);
}

const JournalStoreContext = createContext<JournalStore | null>(null);

export function JournalStoreProvider({ store, children }: { store?: JournalStore; children: ReactNode }) {
  const [own] = useState(() => store ?? createJournalStore());
  return createElement(JournalStoreContext.Provider, { value: own }, children);
}

export function useJournalStoreApi(): JournalStore {
  const store = useContext(JournalStoreContext);
  if (!store) throw new Error("the journal store is used outside its view");
  return store;
}

export function useJournal<T>(select: (s: JournalFormState) => T): T {
  return useStore(useJournalStoreApi(), select);
}
