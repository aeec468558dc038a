// The Log tab: the timeline of entries with ratings, edit and delete.
import { Pencil, Trash2 } from "lucide-react";
import type { JournalEntry } from "./types";
import { JournalThumbnails } from "./JournalThumbnails";
import { captureLine, entryMetaLine, toneOf, tradingOutcomes } from "./journalData";
import { useJournal, useJournalStoreApi } from "./journalState";

interface LogTabProps {
  onRate: (entry: JournalEntry, outcome: string) => void;
  onEdit: (entry: JournalEntry) => void;
  onDelete: (entry: JournalEntry) => void;
}

export function LogTab({ onRate, onEdit, onDelete }: LogTabProps) {
  const store = useJournalStoreApi();
  const entries = useJournal((s) => s.entries);
  if (entries.length === 0)
    return (
      <div className="p-4 text-center text-sm">
        <p className="font-semibold">Nothing in the log yet</p>
        <p className="text-muted-foreground">Capture a moment on the Capture tab — it’ll show up here as your timeline.</p>
        <button type="button" className="mt-2 rounded bg-primary px-3 py-1 text-xs text-primary-foreground" onClick={() => store.setState({ tab: "capture" })}>
          Go capture
        </button>
      </div>
    );
  return (
    <div className="space-y-2">
      {entries.map((entry, i) => {
        const capture = captureLine(entry);
        const paths = entry.mediaSlots.length > 0 ? entry.mediaSlots.map((s) => s.path) : entry.mediaPaths;
        return (
          <article key={entry.id} data-testid="journal-card" data-entry-id={entry.id} className="rounded-lg border p-2" style={{ animationDelay: `${Math.min(i, 8) * 40}ms` }}>
            <div className="flex items-center gap-2">
              <span data-testid="tone-dot" data-tone={toneOf(entry.outcome)} className={`journal-tone-${toneOf(entry.outcome)} inline-block h-2 w-2 rounded-full`} />
              <span className="font-semibold">{entry.title}</span>
            </div>
            <div className="text-xs text-muted-foreground" data-testid="journal-meta">
              {entryMetaLine(entry)}
            </div>
            {capture && <div className="text-[10px] text-muted-foreground">{capture}</div>}
            <JournalThumbnails paths={paths} />
            {entry.notes && <p className="line-clamp-2 text-xs">{entry.notes}</p>}
            <div className="mt-1 flex items-center gap-1">
              {tradingOutcomes.map((o) => (
                <button key={o.id} type="button" aria-pressed={entry.outcome === o.id} className={`rounded px-2 py-0.5 text-[10px] ${entry.outcome === o.id ? `journal-tone-${o.tone} font-semibold` : "bg-secondary"}`} onClick={() => onRate(entry, o.id)}>
                  {o.label}
                </button>
              ))}
              <span className="flex-1" />
              <button type="button" title="Edit" onClick={() => onEdit(entry)}>
                <Pencil size={12} />
              </button>
              <button type="button" title="Delete" onClick={() => onDelete(entry)}>
                <Trash2 size={12} />
              </button>
            </div>
          </article>
        );
      })}
    </div>
  );
}
