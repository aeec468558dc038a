// The practice journal of a project: capture, log, insights and strategy.
import { useCallback, useEffect, useRef, useState } from "react";
import { Camera, RefreshCw } from "lucide-react";
import "./journal.css";
import type { JournalEntry } from "./types";
import { ComposeForm } from "./ComposeForm";
import { InsightsStats } from "./InsightsStats";
import { LiveQuotes } from "./LiveQuotes";
import { LogTab } from "./LogTab";
import { PlaybookAssist } from "./PlaybookAssist";
import { StrategyTab } from "./StrategyTab";
import { SlotBoxes } from "./SlotBoxes";
import { slotKey } from "./intake";
import { DROP_TARGET_ATTRIBUTE, dropTargetAt, onDrag, ownDrop } from "../api/shell";
import { clipboardImages, intakeFiles, intakeWindowDrop, JOURNAL_DROP, pickShots, type IntakeOptions } from "./intakeActions";
import { deleteEntry, editEntry, rateEntry, refreshJournal, saveEntry } from "./journalActions";
import { defaultTitle, formatEntryDate, gridMode, hitRateText, journalDomains, slotsInEffect } from "./journalData";
import { createJournalStore, JournalStoreProvider, useJournal, useJournalStoreApi, type JournalTab } from "./journalState";
import { startingPlaybook } from "./strategyEditor";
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
  const slots = slotsInEffect(s.strategy, s.domain, s.editor.slots);
  const keys = slots.map(slotKey);
  const grid = gridMode(s.strategy, s.domain);
  const hasShots = Object.keys(s.shots).length > 0;
  const firstRun = !s.loading && s.entries.length === 0 && !s.composing && !s.strategy && !hasShots;
  const compose = () => {
    store.setState({ composing: true, tab: "capture", title: s.title.trim() ? s.title : defaultTitle(s.domain) });
    setFocusKey((k) => k + 1);
  };

  let subtitle: string;
  if (s.strategy) {
    subtitle = `${s.strategy.name} · ${s.strategy.slots.map((x) => x.label).join(" / ")}`;
    if (s.strategy.sessions.length > 0) subtitle += ` · ${s.strategy.sessions[0].start}`;
  } else if (s.scorecard && s.scorecard.streakDays > 0) {
    subtitle = `${s.scorecard.streakDays}-day streak · keep building your practice memory`;
  } else if (firstRun) {
    subtitle = "Your practice log — pick a craft, then capture moments that teach you.";
  } else {
    subtitle = "Capture moments. Review patterns. Improve your craft.";
  }

  // The desktop window's drops carry paths and a position, not an element.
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

  let body: React.ReactNode = null;
  if (s.tab === "capture") {
    if (s.composing) {
      body = <ComposeForm focusKey={focusKey} options={options} onSave={() => void saveEntry(store, projectId, now)} />;
    } else if (firstRun) {
      body = (
        <div className="space-y-2" data-testid="journal-welcome">
          <div className="text-xs font-semibold uppercase text-primary">Start here</div>
          <h3 className="font-semibold">What are you practicing?</h3>
          <p className="text-xs text-muted-foreground">Journal works for any craft — not only trading. Choose a focus; you can change it anytime.</p>
          <div className="grid grid-cols-2 gap-2">
            {journalDomains.map((d) => (
              <button key={d.id} type="button" data-domain={d.id} aria-pressed={s.domain === d.id} className={`rounded border p-2 text-left text-xs ${s.domain === d.id ? "border-primary bg-primary/10" : ""}`} onClick={() => store.setState({ domain: d.id })}>
                <b className="block">{d.label}</b>
                <span className="text-muted-foreground">{d.blurb}</span>
              </button>
            ))}
          </div>
          <button type="button" className="w-full rounded bg-primary px-3 py-2 text-sm text-primary-foreground" onClick={compose}>
            Capture a moment
          </button>
          <button
            type="button"
            className="w-full rounded border px-3 py-2 text-sm"
            onClick={() => store.setState({ tab: "strategy", editor: startingPlaybook(s.domain, s.editor) })}
          >
            {s.domain === "trading" ? "Set up trading playbook" : "Set up my playbook"}
          </button>
          <p className="text-center text-xs text-muted-foreground">
            Screenshots, notes, wins and misses — Quenza learns from <em>your</em> history.
          </p>
        </div>
      );
    } else {
      const tradingNote = s.strategy?.domain === "trading" || s.domain === "trading";
      body = (
        <div className="space-y-2" data-testid="journal-idle">
          {s.strategy && s.entries.length === 0 && (
            <p className="text-xs text-muted-foreground">
              {tradingNote
                ? `Drop each timeframe for your session (${slots.map((x) => x.label).join(" · ")}). Wins and misses both train the playbook.`
                : "Add a photo or note for today’s practice. Rate how it went so patterns show up in Insights."}
            </p>
          )}
          {grid ? (
            <>
              <SlotBoxes slots={slots} dropHint options={options} />
              {hasShots ? (
                <p className="text-xs text-muted-foreground">Each box is a timeframe. Click again to add more shots. Undated files ask for date &amp; time.</p>
              ) : (
                s.domain === "trading" &&
                !s.strategy && <p className="text-xs text-muted-foreground">5m · 1m · 5s — drop your old charts here, then Quick note to write the analysis.</p>
              )}
            </>
          ) : (
            <div
              role="button"
              tabIndex={0}
              data-testid="journal-drop"
              className="rounded-lg border border-dashed p-4 text-center text-sm"
              onClick={() => void pickShots(store, keys, options)}
              {...ownDrop(JOURNAL_DROP, (files) => void intakeFiles(store, keys, files, options))}
            >
              <span className="block">Drop a photo or pick from disk</span>
              <span className="block text-xs text-muted-foreground">Paste from clipboard works too</span>
            </div>
          )}
          <div className="flex gap-2">
            <button type="button" className="flex-1 rounded bg-primary px-3 py-2 text-sm text-primary-foreground" onClick={compose}>
              {hasShots ? "Finish entry" : "Quick note"}
            </button>
            {grid && (
              <button type="button" title="Add screenshots" aria-label="Add screenshots" className="rounded border px-2" onClick={() => void pickShots(store, keys, options)}>
                <Camera size={14} />
              </button>
            )}
          </div>
          {s.entries.length > 0 && (
            <button type="button" data-testid="journal-latest" className="w-full rounded border p-2 text-left text-xs" onClick={() => store.setState({ tab: "log" })}>
              <span className="block font-semibold">Latest</span>
              <span className="block">{s.entries[0].title}</span>
              <span className="block text-muted-foreground">{formatEntryDate(s.entries[0].entryDate)}</span>
            </button>
          )}
        </div>
      );
    }
  } else if (s.tab === "log") {
    body = (
      <LogTab
        onRate={(entry, outcome) => void rateEntry(store, projectId, now, { entryId: entry.id, outcome })}
        onEdit={onEdit}
        onDelete={(entry) => void deleteEntry(store, projectId, now, entry.id)}
      />
    );
  } else if (s.tab === "insights") {
    body = (
      <InsightsStats
        panels={
          <>
            <LiveQuotes />
            <PlaybookAssist projectId={projectId} />
          </>
        }
      />
    );
  } else if (s.tab === "strategy") {
    body = <StrategyTab projectId={projectId} />;
  }

  return (
    <div className="flex h-full min-h-0 flex-col gap-2 p-3" data-testid="journal-view" onPaste={onPaste} {...ownDrop("journal-view")}>
      <header className="flex items-start gap-2">
        <div className="flex-1">
          <div className="text-xs font-semibold uppercase tracking-wide text-primary">Practice memory</div>
          <h2 className="font-display text-lg font-semibold">Journal</h2>
          <p className="text-xs text-muted-foreground" data-testid="journal-subtitle">
            {subtitle}
          </p>
        </div>
        <button type="button" title="Refresh" aria-label="Refresh" className="rounded p-1 hover:bg-secondary" onClick={refresh}>
          <RefreshCw size={14} className={s.loading ? "animate-spin" : ""} />
        </button>
      </header>
      {s.stats && s.stats.total > 0 && (
        <div className="grid grid-cols-4 gap-1 text-center text-xs" data-testid="journal-strip">
          <div>
            <b className="block">{s.stats.total}</b>logged
          </div>
          <div>
            <b className="block">{s.stats.success}</b>
            {countNoun(s.stats.success, "win")}
          </div>
          <div>
            <b className="block">{s.stats.fail}</b>
            {countNoun(s.stats.fail, "miss", "misses")}
          </div>
          <div>
            <b className="block">{hitRateText(s.stats)}</b>hit
          </div>
        </div>
      )}
      <div role="tablist" aria-label="Journal sections" className="grid grid-cols-4 gap-1">
        {TABS.map((t) => (
          <button key={t.id} type="button" role="tab" aria-selected={s.tab === t.id} data-journal-tab={t.id} className={`rounded px-2 py-1 text-xs ${s.tab === t.id ? "bg-primary/15 font-semibold text-primary" : "hover:bg-secondary"}`} onClick={() => store.setState({ tab: t.id })}>
            {t.label}
          </button>
        ))}
      </div>
      {s.error && (
        <p role="alert" className="text-xs text-red-500" data-testid="journal-error">
          {s.error}
        </p>
      )}
      <div className="min-h-0 flex-1 overflow-y-auto">{body}</div>
    </div>
  );
}
