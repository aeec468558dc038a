// The statistics part of the Insights tab: the weekly scorecard, the tag
// patterns and the empty note.
import type { ReactNode } from "react";
import type { PeriodStats } from "./types";
import { useJournal, useJournalStoreApi } from "./journalState";

function record(p: { success: number; fail: number; hitRate: number | null }): string {
  return `${p.success}W/${p.fail}L${p.hitRate !== null && p.hitRate !== undefined ? ` · ${Math.round(p.hitRate)}%` : ""}`;
}

function Tile({ period }: { period: PeriodStats }) {
  return (
    <div className="rounded border p-2 text-xs">
      <div className="text-muted-foreground">{period.label}</div>
      <div className="text-lg font-semibold">{period.entries}</div>
      <div>{record(period)}</div>
    </div>
  );
}

// `panels` (live quotes and the assist) stand between the patterns and the
// empty note.
export function InsightsStats({ panels }: { panels?: ReactNode }) {
  const store = useJournalStoreApi();
  const scorecard = useJournal((s) => s.scorecard);
  const patterns = useJournal((s) => s.patterns);
  const stats = useJournal((s) => s.stats);
  return (
    <div className="space-y-3">
      {scorecard && (
        <section data-testid="journal-scorecard">
          <div className="flex justify-between text-xs font-semibold">
            <span>This week</span>
            <span>{`${scorecard.streakDays}d streak`}</span>
          </div>
          <div className="mt-1 grid grid-cols-2 gap-2">
            <Tile period={scorecard.thisWeek} />
            <Tile period={scorecard.lastWeek} />
          </div>
          <ul className="mt-1 list-disc pl-4 text-xs">
            {scorecard.habitTips.slice(0, 3).map((t) => (
              <li key={t}>{t}</li>
            ))}
          </ul>
          <button type="button" className="mt-1 text-xs text-primary hover:underline" onClick={() => store.setState({ assistQuestion: scorecard.reviewPrompt })}>
            Use free-time review prompt ↓
          </button>
        </section>
      )}
      {patterns.length > 0 && (
        <section data-testid="journal-patterns">
          <div className="text-xs font-semibold">Your patterns</div>
          {patterns.map((p) => (
            <div key={p.key} className="text-xs">
              {`#${p.key} ${record(p)}`}
            </div>
          ))}
        </section>
      )}
      {panels}
      {(!stats || stats.total === 0) && (
        <section className="text-center text-sm" data-testid="journal-insights-empty">
          <p className="font-semibold">Insights grow with you</p>
          <p className="text-muted-foreground">Log a few wins and misses first — then patterns and weekly reviews light up here.</p>
        </section>
      )}
    </div>
  );
}
