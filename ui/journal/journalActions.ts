// The journal view's commands: refresh, save, edit, rate and delete.
import type { JournalEntry, PracticeStrategy } from "./types";
import { journalCommands } from "./commands";
import { todayLocal } from "./captureTime";
import {
  defaultTitle,
  expirationPresets,
  expirationValue,
  mediaSlotsInput,
  placeEntryMedia,
  slotsInEffect,
  splitTags,
} from "./journalData";
import { failureText, resetIntake, type JournalStore } from "./journalState";
import { editorFromStrategy } from "./strategyEditor";

function namedWays(strategy: PracticeStrategy): string[] {
  return strategy.tradeWays.filter((w) => w.name.trim() !== "").map((w) => w.id);
}

// What a refresh's active strategy does to the form; the strategy editor
// extends it with its own fields.
export function applyActiveStrategy(store: JournalStore, strategy: PracticeStrategy): void {
  const s = store.getState();
  const ways = namedWays(strategy);
  store.setState({
    domain: strategy.domain || "trading",
    tradeWayId: ways.includes(s.tradeWayId) ? s.tradeWayId : (ways[0] ?? ""),
    editor: editorFromStrategy(strategy),
  });
}

// The five reads at once, applied together. An answer for a project the
// view no longer shows is dropped.
export async function refreshJournal(store: JournalStore, projectId: string, current: () => string): Promise<void> {
  store.setState({ loading: true, error: null });
  try {
    const [entries, stats, patterns, scorecard, strategy] = await Promise.all([
      journalCommands.listJournalEntries(projectId, null, 40),
      journalCommands.getJournalStats(projectId),
      journalCommands.getJournalPatterns(projectId, 2),
      journalCommands.getJournalScorecard(projectId),
      journalCommands.getActivePracticeStrategy(projectId),
    ]);
    if (current() !== projectId) return;
    store.setState({
      entries,
      stats,
      patterns: patterns.filter((p) => p.kind === "tag").slice(0, 6),
      scorecard,
      strategy: strategy ?? null,
    });
    if (strategy) applyActiveStrategy(store, strategy);
  } catch (e) {
    if (current() === projectId) store.setState({ error: failureText(e) });
  } finally {
    if (current() === projectId) store.setState({ loading: false });
  }
}

export async function saveEntry(store: JournalStore, projectId: string, current: () => string): Promise<boolean> {
  const s = store.getState();
  const title = s.title.trim() || defaultTitle(s.domain);
  store.setState({ saving: true, error: null });
  const slots = slotsInEffect(s.strategy, s.domain, s.editor.slots);
  const mediaSlots = mediaSlotsInput(slots, s.shots);
  const tradeWay = s.tradeWayId || s.strategy?.tradeWays[0]?.id || "";
  const input: Record<string, unknown> = {
    title,
    domain: s.domain,
    notes: s.notes.trim(),
    outcome: s.outcome,
    tags: splitTags(s.tagsText),
    mediaSlots,
    mediaPaths: mediaSlots.map((m) => m.path),
    expiration: expirationValue(s.expirationChoice, s.customExpiration),
    entryDate: s.entryDate,
  };
  if (s.strategy) input.strategyId = s.strategy.id;
  try {
    if (s.editingId) {
      input.entryId = s.editingId;
      input.tradeWayId = tradeWay || null;
      await journalCommands.updateJournalEntry(input);
    } else {
      input.projectId = projectId;
      if (tradeWay) input.tradeWayId = tradeWay;
      await journalCommands.createJournalEntry(input);
    }
    store.getState().onSaved(projectId);
    resetIntake(store);
    store.setState({ tab: "log" });
    await refreshJournal(store, projectId, current);
    return true;
  } catch (e) {
    store.setState({ error: failureText(e) });
    return false;
  } finally {
    store.setState({ saving: false });
  }
}

export function editEntry(store: JournalStore, entry: JournalEntry): void {
  const s = store.getState();
  const domain = entry.domain || "trading";
  const expiration = entry.expiration || "1m";
  const preset = expirationPresets.includes(expiration);
  const slots = slotsInEffect(s.strategy, domain, s.editor.slots);
  store.setState({
    editingId: entry.id,
    composing: true,
    tab: "capture",
    title: entry.title,
    notes: entry.notes || "",
    outcome: entry.outcome || "success",
    tagsText: entry.tags.join(" "),
    entryDate: entry.entryDate || todayLocal(),
    domain,
    expirationChoice: preset ? expiration : "Custom",
    customExpiration: preset ? "" : expiration,
    tradeWayId: entry.tradeWayId || s.strategy?.tradeWays[0]?.id || "",
    shots: placeEntryMedia(entry, slots),
  });
}

export async function rateEntry(store: JournalStore, projectId: string, current: () => string, rating: { entryId: string; outcome: string }) {
  const { entryId, outcome } = rating;
  try {
    await journalCommands.updateJournalOutcome(entryId, outcome);
    await refreshJournal(store, projectId, current);
  } catch (e) {
    store.setState({ error: failureText(e) });
  }
}

export async function deleteEntry(store: JournalStore, projectId: string, current: () => string, entryId: string) {
  try {
    await journalCommands.deleteJournalEntry(entryId);
    await refreshJournal(store, projectId, current);
  } catch (e) {
    store.setState({ error: failureText(e) });
  }
}
