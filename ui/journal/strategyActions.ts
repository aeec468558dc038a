// The Strategy tab's, the assist's and the quotes panel's commands.
import { chooseImages } from "./intakeActions";
import type { StrategySlot } from "./types";
import { journalCommands } from "./commands";
import { failureText, type JournalStore } from "./journalState";
import { addSamples, assistInput, clearedEditor, editorFromStrategy, strategyInput } from "./strategyEditor";

export const CLEAR_QUESTION =
  "Clear your strategy setup? Journal entries stay — only the playbook definition is removed so you can start fresh.";
export const QUOTE_SYMBOLS = ["EURUSD", "XAUUSD", "GBPUSD"];

export async function saveStrategy(store: JournalStore, projectId: string): Promise<void> {
  const s = store.getState();
  store.setState({ strategySaving: true, error: null });
  try {
    const saved = await journalCommands.upsertPracticeStrategy(strategyInput(s.editor, { projectId, domain: s.domain, activeId: s.strategy?.id ?? null }));
    store.getState().onSaved(projectId);
    const way = saved.tradeWays.find((w) => w.name.trim() !== "");
    store.setState({ strategy: saved, editor: editorFromStrategy(saved), tradeWayId: way?.id ?? "", tab: "capture" });
  } catch (e) {
    store.setState({ error: failureText(e) });
  } finally {
    store.setState({ strategySaving: false });
  }
}

export async function clearStrategy(store: JournalStore, projectId: string, confirm: (text: string) => boolean = window.confirm): Promise<void> {
  if (!confirm(CLEAR_QUESTION)) return;
  store.setState({ strategySaving: true, error: null });
  try {
    await journalCommands.clearPracticeStrategies(projectId);
    store.setState({ strategy: null, editor: clearedEditor() });
  } catch (e) {
    store.setState({ error: failureText(e) });
  } finally {
    store.setState({ strategySaving: false });
  }
}

export async function pickSamples(store: JournalStore, wayId: string, slot: StrategySlot): Promise<void> {
  try {
    const { paths, problem } = await chooseImages("Chart or Draw.io");
    if (problem) store.setState({ error: problem });
    if (paths.length === 0) return;
    const s = store.getState();
    const out = addSamples(s.editor.samples, { wayId, slot }, paths);
    if (out.error) store.setState({ error: out.error });
    else store.setState({ editor: { ...s.editor, samples: out.samples } });
  } catch (e) {
    store.setState({ error: failureText(e) });
  }
}

export async function runAssist(store: JournalStore, projectId: string): Promise<void> {
  const s = store.getState();
  store.setState({ assistRunning: true, error: null });
  try {
    const result = await journalCommands.evaluatePlaybookAssist(assistInput({ projectId, question: s.assistQuestion, scorecard: s.scorecard, tagsText: s.tagsText, domain: s.domain }));
    store.setState({ assistResult: result });
  } catch (e) {
    store.setState({ error: failureText(e) });
  } finally {
    store.setState({ assistRunning: false });
  }
}

// Sent without waiting; failures are ignored.
export function markAssist(assistId: string, outcome: string): void {
  journalCommands.updatePlaybookAssistOutcome(assistId, outcome).catch(() => undefined);
}

export async function refreshQuotes(store: JournalStore): Promise<void> {
  store.setState({ quotesLoading: true });
  try {
    const quotes = await journalCommands.fetchMarketQuotes(QUOTE_SYMBOLS);
    store.setState({ quotes });
  } catch {
    // A failed refresh keeps the old quotes.
  } finally {
    store.setState({ quotesLoading: false });
  }
}
