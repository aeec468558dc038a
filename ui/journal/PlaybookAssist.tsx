// The playbook assist: a setup question rated against the journal.
import { tradingOutcomes } from "./journalData";
import { useJournal, useJournalStoreApi } from "./journalState";
import { markAssist, runAssist } from "./strategyActions";
import { stanceText } from "./strategyEditor";

export function PlaybookAssist({ projectId }: { projectId: string }) {
  const store = useJournalStoreApi();
  const question = useJournal((s) => s.assistQuestion);
  const result = useJournal((s) => s.assistResult);
  const running = useJournal((s) => s.assistRunning);
  return (
    <section className="space-y-1 rounded border p-2 text-xs" data-testid="playbook-assist">
      <div className="font-semibold">Playbook assist</div>
      <p className="text-muted-foreground">Check a setup against your history — coaching, not a signal.</p>
      <textarea
        rows={2}
        data-testid="assist-question"
        className="w-full rounded border bg-background px-2 py-1"
        placeholder="EURUSD 5m london — does this look like my setup?"
        value={question}
        onChange={(e) => store.setState({ assistQuestion: e.target.value })}
      />
      <button type="button" disabled={running} className="rounded bg-primary px-3 py-1 text-primary-foreground disabled:opacity-50" onClick={() => void runAssist(store, projectId)}>
        {running ? "Reading your journal…" : "Run assist"}
      </button>
      {result && (
        <div className="space-y-1" data-testid="assist-result">
          <div className="flex flex-wrap gap-1">
            <span className="rounded bg-primary/15 px-1 font-semibold text-primary">{result.confidence}</span>
            <span className="rounded bg-secondary px-1">{stanceText(result.stance)}</span>
            {result.lean && <span className="rounded bg-secondary px-1">{`lean ${result.lean}`}</span>}
            {result.suggestedExpiration && <span className="rounded bg-secondary px-1">{`exp ${result.suggestedExpiration}`}</span>}
          </div>
          <p data-testid="assist-summary">{result.summary}</p>
          <div className="flex gap-1">
            {tradingOutcomes.map((o) => (
              <button key={o.id} type="button" className="rounded bg-secondary px-2 py-0.5" onClick={() => markAssist(result.id, o.id)}>
                {`Mark ${o.label}`}
              </button>
            ))}
          </div>
        </div>
      )}
    </section>
  );
}
