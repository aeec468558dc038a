// The practice journal of a project: capture, log, insights and strategy.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { RefreshCw } from "lucide-react";
import "./journal.css";
import type { JournalEntry } from "./types";
import { CaptureTab } from "./CaptureTab";
import { InsightsStats } from "./InsightsStats";
import { LiveQuotes } from "./LiveQuotes";
import { LogTab } from "./LogTab";
import { PlaybookAssist } from "./PlaybookAssist";
import { StrategyTab } from "./StrategyTab";
import { slotKey } from "./intake";
import { DROP_TARGET_ATTRIBUTE, dropTargetAt, onDrag, ownDrop } from "../api/shell";
import { clipboardImages, intakeFiles, intakeWindowDrop, JOURNAL_DROP, type IntakeOptions } from "./intakeActions";
import { deleteEntry, editEntry, rateEntry, refreshJournal, saveEntry } from "./journalActions";
import { defaultTitle, hitRateText, slotsInEffect } from "./journalData";
import { createJournalStore, JournalStoreProvider, useJournal, useJournalStoreApi, type JournalFormState, type JournalStore, type JournalTab } from "./journalState";
import { countNoun } from "../util/text";

const TABS: Array<{ id: JournalTab; label: string }> = [
  { id: "capture", label: "Capture" },
  { id: "log", label: "Log" },
  { id: "insights", label: "Insights" },
  { id: "strategy", label: "Strategy" },
];

export interface JournalViewProps {
  projectId: string;
  // After an entry or the strategy was saved.
  onSaved?: (projectId: string) => void;
}

export function JournalView({ projectId, onSaved }: JournalViewProps) {
  const [store] = useState(() => createJournalStore(onSaved ? { onSaved } : {}));
  return (
    <JournalStoreProvider store={store}>
      <JournalBody projectId={projectId} />
    </JournalStoreProvider>
  );
}

// The line under the heading: the strategy in effect, else the streak,
// else the first run's invitation.
function journalSubtitle(s: JournalFormState, firstRun: boolean): string {
  if (s.strategy) {
    let subtitle = `${s.strategy.name} · ${s.strategy.slots.map((x) => x.label).join(" / ")}`;
    if (s.strategy.sessions.length > 0) subtitle += ` · ${s.strategy.sessions[0].start}`;
    return subtitle;
  }
  if (s.scorecard && s.scorecard.streakDays > 0) return `${s.scorecard.streakDays}-day streak · keep building your practice memory`;
  if (firstRun) return "Your practice log — pick a craft, then capture moments that teach you.";
  return "Capture moments. Review patterns. Improve your craft.";
}

// The desktop window's drops carry paths and a position, not an element.
function useWindowDrops(store: JournalStore, keys: string[], options: IntakeOptions) {
  const latest = useRef({ keys, options });
  latest.current = { keys, options };
  useEffect(
    () =>
      onDrag((event) => {
        if (event.kind !== "drop" || event.paths.length === 0) return;
        const target = dropTargetAt(event.position);
        if (target?.getAttribute(DROP_TARGET_ATTRIBUTE) !== JOURNAL_DROP) return;
        intakeWindowDrop(store, latest.current.keys, { target, paths: event.paths }, latest.current.options);
      }),
    [store],
  );
}

function JournalStrip() {
  const stats = useJournal((state) => state.stats);
  if (!stats || stats.total <= 0) return null;
  return (
    <div className="grid grid-cols-4 gap-1 text-center text-xs" data-testid="journal-strip">
      <div>
        <b className="block">{stats.total}</b>logged
      </div>
      <div>
        <b className="block">{stats.success}</b>
        {countNoun(stats.success, "win")}
      </div>
      <div>
        <b className="block">{stats.fail}</b>
        {countNoun(stats.fail, "miss", "misses")}
      </div>
      <div>
        <b className="block">{hitRateText(stats)}</b>hit
      </div>
    </div>
  );
}

function JournalTabs({ tab, onSelect }: { tab: JournalTab; onSelect: (tab: JournalTab) => void }) {
  return (
    <div role="tablist" aria-label="Journal sections" className="grid grid-cols-4 gap-1">
      {TABS.map((t) => (
        <button key={t.id} type="button" role="tab" aria-selected={tab === t.id} data-journal-tab={t.id} className={`rounded px-2 py-1 text-xs ${tab === t.id ? "bg-primary/15 font-semibold text-primary" : "hover:bg-secondary"}`} onClick={() => onSelect(t.id)}>
          {t.label}
        </button>
      ))}
    </div>
  );
}

interface TabBodyProps {
  tab: JournalTab;
  projectId: string;
  now: () => string;
  capture: Parameters<typeof CaptureTab>[0];
  onEditEntry: (entry: JournalEntry) => void;
}

function JournalTabBody({ tab, projectId, now, capture, onEditEntry }: TabBodyProps): ReactNode {
  const store = useJournalStoreApi();
  if (tab === "capture") return <CaptureTab {...capture} />;
  if (tab === "log") {
    return (
      <LogTab
        onRate={(entry, outcome) => void rateEntry(store, projectId, now, { entryId: entry.id, outcome })}
        onEdit={onEditEntry}
        onDelete={(entry) => void deleteEntry(store, projectId, now, entry.id)}
      />
    );
  }
  if (tab === "insights") {
    return (
      <InsightsStats
        panels={
          <>
            <LiveQuotes />
            <PlaybookAssist projectId={projectId} />
          </>
        }
      />
    );
  }
  if (tab === "strategy") return <StrategyTab projectId={projectId} />;
  return null;
}

function JournalBody({ projectId }: { projectId: string }) {
  const store = useJournalStoreApi();
  const s = useJournal((state) => state);
  const current = useRef(projectId);
  current.current = projectId;
  const now = useCallback(() => current.current, []);
  const [focusKey, setFocusKey] = useState(0);
  const refresh = useCallback(() => void refreshJournal(store, current.current, now), [store, now]);
  useEffect(() => {
    void refreshJournal(store, projectId, now);
  }, [store, projectId, now]);

  const options: IntakeOptions = { defaultTitle: () => defaultTitle(store.getState().domain) };
  const keys = slotsInEffect(s.strategy, s.domain, s.editor.slots).map(slotKey);
  const hasShots = Object.keys(s.shots).length > 0;
  const firstRun = !s.loading && s.entries.length === 0 && !s.composing && !s.strategy && !hasShots;
  const compose = () => {
    store.setState({ composing: true, tab: "capture", title: s.title.trim() ? s.title : defaultTitle(s.domain) });
    setFocusKey((k) => k + 1);
  };
  useWindowDrops(store, keys, options);

  const onPaste = (e: React.ClipboardEvent) => {
    const images = clipboardImages(e.clipboardData);
    if (images.length === 0) return;
    e.preventDefault();
    void intakeFiles(store, keys, images, options);
  };
  const onEdit = (entry: JournalEntry) => {
    editEntry(store, entry);
    setFocusKey((k) => k + 1);
  };
  const capture = { firstRun, focusKey, options, compose, onSave: () => void saveEntry(store, projectId, now) };

  return (
    <div className="flex h-full min-h-0 flex-col gap-2 p-3" data-testid="journal-view" onPaste={onPaste} {...ownDrop("journal-view")}>
      <header className="flex items-start gap-2">
        <div className="flex-1">
          <div className="text-xs font-semibold uppercase tracking-wide text-primary">Practice memory</div>
          <h2 className="font-display text-lg font-semibold">Journal</h2>
          <p className="text-xs text-muted-foreground" data-testid="journal-subtitle">
            {journalSubtitle(s, firstRun)}
          </p>
        </div>
        <button type="button" title="Refresh" aria-label="Refresh" className="rounded p-1 hover:bg-secondary" onClick={refresh}>
          <RefreshCw size={14} className={s.loading ? "animate-spin" : ""} />
        </button>
      </header>
      <JournalStrip />
      <JournalTabs tab={s.tab} onSelect={(tab) => store.setState({ tab })} />
      {s.error && (
        <p role="alert" className="text-xs text-red-500" data-testid="journal-error">
          {s.error}
        </p>
      )}
      <div className="min-h-0 flex-1 overflow-y-auto">
        <JournalTabBody tab={s.tab} projectId={projectId} now={now} capture={capture} onEditEntry={onEdit} />
      </div>
    </div>
  );
}
