// The modal that asks for the capture time of screenshots whose file names
// hold none; it covers the journal view while the queue is not empty.
// Escape skips the shot shown, which stays undated.
import { useRef } from "react";
import { useOverlay } from "../shared/overlayStack";
import { saveDialogTime, skipDialogShot } from "./intakeActions";
import { useJournal, useJournalStoreApi } from "./journalState";

export function UndatedDialog() {
  const store = useJournalStoreApi();
  const undated = useJournal((s) => s.undated);
  const date = useJournal((s) => s.dialogDate);
  const time = useJournal((s) => s.dialogTime);
  const applyToAll = useJournal((s) => s.applyToAll);
  const frame = useRef<HTMLDivElement>(null);
  useOverlay(undated.length > 0, () => skipDialogShot(store), frame);
  if (undated.length === 0) return null;
  const first = undated[0];
  const others = undated.length - 1;
  return (
    <div ref={frame} className="fixed inset-0 z-[60] flex items-center justify-center bg-black/50 p-4" data-testid="undated-dialog">
      <div role="dialog" aria-modal="true" aria-label="When was this screenshot taken?" className="glass-panel w-full max-w-md rounded-xl p-5 shadow-2xl">
        <h2 className="font-display text-lg font-semibold">When was this screenshot taken?</h2>
        <p className="mt-1 text-xs text-muted-foreground">
          No date found in the filename. Add the real date &amp; time so your journal trains correctly.
        </p>
        <p className="mt-3 truncate text-sm font-medium" data-testid="undated-name">
          {first.originalName}
          {others > 0 ? ` · +${others} more` : ""}
        </p>
        <div className="mt-3 grid grid-cols-2 gap-3">
          <label className="text-xs">
            Date
            <input type="date" className="mt-1 w-full rounded border bg-background px-2 py-1 text-sm" value={date}
              onChange={(e) => store.setState({ dialogDate: e.target.value })} />
          </label>
          <label className="text-xs">
            Time
            <input type="time" className="mt-1 w-full rounded border bg-background px-2 py-1 text-sm" value={time}
              onChange={(e) => store.setState({ dialogTime: e.target.value })} />
          </label>
        </div>
        {undated.length > 1 && (
          <label className="mt-3 flex items-center gap-2 text-xs">
            <input type="checkbox" checked={applyToAll} onChange={(e) => store.setState({ applyToAll: e.target.checked })} />
            {"Apply same date/time to all " + undated.length + " undated shots"}
          </label>
        )}
        <div className="mt-4 flex justify-end gap-2">
          <button type="button" className="rounded px-3 py-1.5 text-sm hover:bg-secondary" onClick={() => skipDialogShot(store)}>
            Skip
          </button>
          <button type="button" className="rounded bg-primary px-3 py-1.5 text-sm text-primary-foreground" onClick={() => saveDialogTime(store)}>
            Save time
          </button>
        </div>
      </div>
    </div>
  );
}
